/*
 * Stamps each message with the local time, then writes it with its newline in one fwrite and
 * flushes, so each line leaves whole.
 */
#include "app/log.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace orvanel {

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const auto n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvanel
