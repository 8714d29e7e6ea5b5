#pragma once

// What the fuzz targets share: input as text, the rule that a reader either succeeds or throws
// sarovel::Error, and a sample instance record. world.hpp adds a real manager and its listener.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include "config/ids.hpp"
#include "config/records.hpp"
#include "core/error.hpp"

namespace sarovel::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A refusal is the reader's error; any other exception escaping a reader is a finding.
template <typename F>
void expect_error(F&& fn) {
  try {
    fn();
  } catch (const Error&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
}

inline config::Instance sample_instance() {
  config::Instance instance;
  instance.id = config::Uuid::parse("0b5d6a1e-2f4c-4f7e-9a51-6a0c3f2b9d11");
  instance.request_id = config::Uuid::parse("7c1e9e52-4d8a-4b6b-8f3e-1d2a3b4c5d6e");
  instance.created_at = "2026-01-01T00:00:00Z";
  instance.revision = 1;
  instance.settings = {"Community", "eu-west", false, 100, 1024, false};
  instance.ports = {20000, 21000, 22000, 23000, 23099};
  instance.release = std::string(64, 'a');
  return instance;
}

}  // namespace sarovel::fuzz
