#pragma once

// Calling an instance handler the way the router does, with what it printed on standard error.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "api/api_error.hpp"
#include "support/start_fixture.hpp"

namespace sarovel::api::testing {

using manager::testing::RunningManager;

using InstanceHandler =
    std::function<boost::asio::awaitable<JsonResponse>(std::shared_ptr<manager::Manager>, config::Uuid)>;

struct Answer {
  JsonResponse response;
  std::string stderr_text;
};

inline Answer call(RunningManager& m, const InstanceHandler& handler, const config::Uuid& id) {
  ::testing::internal::CaptureStderr();
  JsonResponse response = m.run(handler(m.manager(), id));
  return {response, ::testing::internal::GetCapturedStderr()};
}

}  // namespace sarovel::api::testing
