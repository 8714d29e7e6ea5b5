#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/response.hpp"
#include "api/router.hpp"
#include "maintenance/jobs.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::api {

// GET /api/v1/jobs: every maintenance job, oldest first, as job_to_value shows it. The job list is held
// only while it is copied, so the answer never waits for a running job.
JsonResponse list_jobs(manager::Manager& manager);

// POST /api/v1/jobs: 202 {"job": view} for the new job, or for the job an equal earlier submission with
// the same request UUID made; any refusal is the operation-failure answer.
boost::asio::awaitable<JsonResponse> submit_job(std::shared_ptr<manager::Manager> manager,
                                                maintenance::SubmitJob body);

// The route handlers of GET and POST /api/v1/jobs.
boost::asio::awaitable<http::Response> list_jobs_route(RouteContext& context);
boost::asio::awaitable<http::Response> submit_job_route(RouteContext& context);

}  // namespace sarovel::api
