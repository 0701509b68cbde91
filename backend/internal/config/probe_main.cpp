// config_probe: loads the settings as every command does and prints the
// whole record, one "field Name=value" line per field in declared order,
// so tests can observe the loader's result from outside the process.

#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

#include "internal/config/config.h"
#include "internal/config/env_reader.h"
#include "internal/platform/process/exit.h"

namespace {

std::string show(bool b) { return b ? "true" : "false"; }
std::string show(int64_t i) { return std::to_string(i); }
std::string show(const std::string& s) { return s; }

}  // namespace

int main(int argc, char** argv) {
  platform::process::SetArgs(argc, argv);
  config::Startup();
  const config::EnvVariables& env = config::GetEnv();
  for (const config::EnvField& field : config::envFields()) {
    std::string value = std::visit([&](auto member) { return show(env.*member); }, field.member);
    std::printf("field %s=%s\n", field.name, value.c_str());
  }
  platform::process::Exit(0);
}
