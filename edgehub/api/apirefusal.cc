#include "edgehub/api/apirefusal.h"

#include <arpa/inet.h>
#include <cstdio>

#include "core/base/datadir.h"

namespace {

std::string addressText(uint32_t host) {
  char text[INET_ADDRSTRLEN] = "";
  struct in_addr a;
  a.s_addr = htonl(host);
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

RefusalReport::RefusalReport(unsigned periodMs, size_t hostsMax, size_t logHostsMax)
    : periodMs_(periodMs), hostsMax_(hostsMax), logHostsMax_(logHostsMax) {}

void RefusalReport::refused(uint32_t host, uint64_t now, std::vector<std::string> *lines,
                            std::vector<std::string> *logs) {
  report(now, lines);
  if (!open_) {
    open_ = true;
    end_ = now + periodMs_;
  }
  const std::string first =
      "API port: connection from " + addressText(host) + " refused (not in " + datadir::kApiAllow + ")";
  bool counted = false;
  for (Count &c : counts_)
    if (c.host == host) {
      ++c.refused;
      counted = true;
    }
  if (!counted && counts_.size() < hostsMax_) {
    counts_.push_back({host, 1});
    lines->push_back(first);
  } else if (!counted) {
    ++others_;
  }
  if (logged_.count(host)) return;
  if (logged_.size() < logHostsMax_) {
    logged_.insert(host);
    logs->push_back(first);
  } else if (!moreLogged_) {
    moreLogged_ = true;
    logs->push_back("API port: connections refused from more than " + std::to_string(logHostsMax_) +
                    " hosts not in " + datadir::kApiAllow + "; further hosts are told on standard error only");
  }
}

void RefusalReport::report(uint64_t now, std::vector<std::string> *lines) {
  if (!open_ || now < end_) return;
  const std::string period = " refused in " + std::to_string(periodMs_ / 1000) + " s (not in " +
                             datadir::kApiAllow + ")";
  for (const Count &c : counts_)
    if (c.refused > 1)
      lines->push_back("API port: " + std::to_string(c.refused) + " connections from " + addressText(c.host) +
                       period);
  if (others_ > 0)
    lines->push_back("API port: " + std::to_string(others_) + " connections from hosts beyond the first " +
                     std::to_string(hostsMax_) + period);
  counts_.clear();
  others_ = 0;
  open_ = false;
}

long RefusalReport::msToReport(uint64_t now) const {
  if (!open_) return -1;
  return now >= end_ ? 0 : static_cast<long>(end_ - now);
}
