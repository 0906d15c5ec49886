// The smallest JSON-lines program: reads one request per line and answers each with its id, as
// the headless control protocol does. The start-up benchmark measures `zorvi-desktop --headless`
// to its first answer against it. Not a Google Benchmark binary: the benchmark starts it.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded()) continue;
    nlohmann::json reply{{"id", request.value("id", 0)}, {"ok", true}, {"value", "linux"}};
    std::fputs((reply.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
