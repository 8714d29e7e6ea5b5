#include "api/jobs_endpoint.hpp"

#include <vector>

#include "maintenance/jobs.hpp"
#include "manager/manager.hpp"

namespace sarovel::api {

JsonResponse list_jobs(manager::Manager& manager) {
  std::vector<maintenance::Job> jobs;
  // A manager opened without the maintenance steps has no job list; it has no jobs either.
  if (manager.jobs) jobs = *manager.jobs->lock();
  nlohmann::json views = nlohmann::json::array();
  for (const maintenance::Job& job : jobs) views.push_back(maintenance::job_to_value(job));
  return JsonResponse{200, {{"jobs", std::move(views)}}};
}

boost::asio::awaitable<http::Response> list_jobs_route(RouteContext& context) {
  co_return to_http(list_jobs(*context.state.manager));
}

}  // namespace sarovel::api
