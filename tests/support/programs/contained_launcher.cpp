// A stand-in for a manager process that dies without cleaning up: it opens process containment,
// launches the stand-in server in a job and then waits to be killed.
//
//   sarovel-contained-launcher <system|cgroup_v2|cgroup_v1|process_group> <server> <instance dir> <port>
//
// It prints "leader <pid>" and one "run <dir>" line per run directory of its containment, then idles.

#include <unistd.h>

#include <iostream>
#include <string>

#include "platform/process_job.hpp"
#include "platform/spawn.hpp"

using namespace sarovel::platform;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: sarovel-contained-launcher <backend> <server> <instance dir> <port>\n";
    return 2;
  }
  const std::string backend = argv[1];
  const std::string dir = argv[3];
  try {
    std::shared_ptr<JobHost> host;
    if (backend == "system") host = JobHost::system();
    else if (backend == "cgroup_v2") host = JobHost::open(JobBackend::cgroup_v2);
    else if (backend == "cgroup_v1") host = JobHost::open(JobBackend::cgroup_v1);
    else host = JobHost::open(JobBackend::process_group);

    ProcessJob job = ProcessJob::create(host, {1ull << 30, 256});
    SpawnOptions options;
    options.arguments = {argv[2], "serve", "--config", dir + "/server.json", "--host", "127.0.0.1", "--port", argv[4]};
    options.environment = {"TMPDIR=" + dir};
    options.working_directory = dir;
    options.job = &job;
    Process process = spawn_process(ExecutableFile::open(argv[2]), options);
    job.adopt(process.pid());
    std::cout << "leader " << process.pid() << "\n";
    for (const auto& run : host->run_dirs()) std::cout << "run " << run.string() << "\n";
    std::cout << "ready" << std::endl;
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::cerr << "contained launcher: " << e.what() << "\n";
    return 1;
  }
}
