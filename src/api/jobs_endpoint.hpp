#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/response.hpp"
#include "api/router.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::api {

// GET /api/v1/jobs: every maintenance job, oldest first, as job_to_value shows it. The job list is held
// only while it is copied, so the answer never waits for a running job.
JsonResponse list_jobs(manager::Manager& manager);

// The route handler of GET /api/v1/jobs.
boost::asio::awaitable<http::Response> list_jobs_route(RouteContext& context);

}  // namespace sarovel::api
