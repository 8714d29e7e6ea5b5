/*
 * Serves the jobs endpoints. list_jobs copies the manager's job list under its lock and turns each
 * job into its view. submit_job hands the parsed body to maintenance::submit_job inside answer.
 * The route handlers take the POST body from read_json_body, pass a refusal on unchanged, and turn
 * each JsonResponse into HTTP.
 */
#include "api/jobs_endpoint.hpp"

#include <utility>
#include <vector>

#include "api/handler_support.hpp"
#include "json/record.hpp"
#include "maintenance/submission.hpp"
#include "manager/manager.hpp"

namespace sarovel::api {

JsonResponse list_jobs(manager::Manager& manager) {
  std::vector<maintenance::Job> jobs;
  // A manager opened without the maintenance steps has no job list; it has no jobs either.
  if (manager.jobs) {
    // The copy is made while the lock is held, and the lock is let go at the end of this block,
    // before any view is built.
    auto held = manager.jobs->lock();
    jobs = *held;
  }
  nlohmann::json views = nlohmann::json::array();
  for (const maintenance::Job& job : jobs) views.push_back(maintenance::job_to_value(job));
  return JsonResponse{200, {{"jobs", std::move(views)}}};
}

boost::asio::awaitable<JsonResponse> submit_job(std::shared_ptr<manager::Manager> manager,
                                                maintenance::SubmitJob body) {
  // The lambda takes manager and body by reference, so answer has to finish before this frame
  // ends, as the co_await here makes sure.
  co_return co_await answer([&]() -> boost::asio::awaitable<JsonResponse> {
    const maintenance::Job job = co_await maintenance::submit_job(manager, std::move(body));
    // 202 marks the job as accepted, not finished.
    co_return JsonResponse{202, {{"job", maintenance::job_to_value(job)}}};
  });
}

boost::asio::awaitable<http::Response> list_jobs_route(RouteContext& context) {
  co_return to_http(list_jobs(*context.state.manager));
}

boost::asio::awaitable<http::Response> submit_job_route(RouteContext& context) {
  auto body = co_await read_json_body<maintenance::SubmitJob>(
      context.request, [](std::string_view text) { return json::read_document<maintenance::SubmitJob>(text); });
  // A 415, 413, 400 or 422 refusal goes out as is, and the manager is never called.
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  co_return to_http(
      co_await api::submit_job(context.state.manager, std::get<maintenance::SubmitJob>(std::move(body))));
}

}  // namespace sarovel::api
