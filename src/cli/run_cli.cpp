#include "cli/run_cli.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "cli/command_line.hpp"
#include "cli/doctor.hpp"
#include "cli/init.hpp"
#include "cli/report.hpp"
#include "cli/rotate_token.hpp"
#include "cli/serve.hpp"
#include "cli/service.hpp"
#include "cli/stage_release.hpp"
#include "cli/tls_provider.hpp"
#include "core/error.hpp"

namespace sarovel::cli {

namespace {

constexpr int EXIT_FAILURE_STATUS = 1;
constexpr int EXIT_INTERNAL_FAULT = 101;

boost::asio::awaitable<void> dispatch(Runtime& runtime, Command command) {
  auto& value = command.value;
  if (auto* c = std::get_if<Command::Service>(&value)) {
    co_await run_service_dispatcher(runtime, c->data_dir);
  } else if (auto* c = std::get_if<Command::Init>(&value)) {
    co_await run_init(std::move(*c));
  } else if (auto* c = std::get_if<Command::Serve>(&value)) {
    co_await run_serve(runtime, c->data_dir);
  } else if (auto* c = std::get_if<Command::Doctor>(&value)) {
    co_await run_doctor(c->data_dir);
  } else if (auto* c = std::get_if<Command::RotateToken>(&value)) {
    run_rotate_token(c->data_dir);
  } else if (auto* c = std::get_if<Command::StageRelease>(&value)) {
    run_stage_release(*c);
  }
}

[[noreturn]] void on_terminate() {
  // Reached only by a bug: an exception that escaped a thread, or a broken invariant.
  std::string text = "unknown failure";
  if (auto current = std::current_exception()) {
    auto chain = error_chain(current);
    text.clear();
    for (std::size_t i = 0; i < chain.size(); ++i) text += (i ? ": " : "") + chain[i];
  }
  std::cerr << "Fatal internal error: " << text << std::endl;
  std::_Exit(EXIT_INTERNAL_FAULT);
}

void prepare_process() {
  std::set_terminate(on_terminate);
  // A peer or pipe that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection and forwarded stream is a descriptor; take all that the host allows.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

boost::asio::awaitable<int> run_cli(Runtime& runtime, std::vector<std::string> args) {
  install_tls_provider();
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    co_return exit->status;
  }
  // The flow's result is the result of the run: no context is added here.
  co_await dispatch(runtime, std::move(std::get<Cli>(parsed).command));
  std::cout << std::flush;
  co_return 0;
}

int run_process(int argc, char** argv) {
  prepare_process();
  std::vector<std::string> args(argv, argv + argc);

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    return EXIT_INTERNAL_FAULT;
  }

  int status = 0;
  try {
    status = runtime->block_on<int>([&]() { return run_cli(*runtime, args); });
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << format_error_report(e) << std::flush;
    status = EXIT_FAILURE_STATUS;
  }
  runtime->shutdown();
  return status;
}

}  // namespace sarovel::cli
