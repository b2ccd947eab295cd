/*
 * Keeps rate-bounded accounts of refused connections and of requests refused because the port
 * holds as much as it may. ReportPeriod is a one-shot timer: the first event opens it, and the
 * first ended() call at or past its end closes it. RefusalReport and HeldRefusals each call
 * report() before recording a new event, so a refusal that comes after a period has ended first
 * flushes that period's totals and then opens a fresh period. The caller supplies the clock and
 * receives the lines for standard error and the texts for the cloud's LOG.
 */
#include "edgehub/api/apirefusal.h"

#include <arpa/inet.h>
#include <cstdio>

#include "core/base/datadir.h"

namespace {

// The host arrives in host byte order, so htonl turns it into the network order that inet_ntop
// reads; if inet_ntop fails, the empty text is returned.
std::string addressText(uint32_t host) {
  char text[INET_ADDRSTRLEN] = "";
  struct in_addr a;
  a.s_addr = htonl(host);
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

void ReportPeriod::open(uint64_t now) {
  if (open_) return;
  open_ = true;
  end_ = now + ms_;
}

// Closing the period here makes the result true only once: a second call at the same time returns
// false.
bool ReportPeriod::ended(uint64_t now) {
  if (!open_ || now < end_) return false;
  open_ = false;
  return true;
}

long ReportPeriod::msToEnd(uint64_t now) const {
  if (!open_) return -1;
  return now >= end_ ? 0 : static_cast<long>(end_ - now);
}

RefusalReport::RefusalReport(unsigned periodMs, size_t hostsMax, size_t logHostsMax)
    : period_(periodMs), hostsMax_(hostsMax), logHostsMax_(logHostsMax) {}

void RefusalReport::refused(uint32_t host, uint64_t now, std::vector<std::string> *lines,
                            std::vector<std::string> *logs) {
  // Flushing first keeps an ended period's counts apart from this refusal, which then opens the
  // next period.
  report(now, lines);
  period_.open(now);
  const std::string first =
      "API port: connection from " + addressText(host) + " refused (not in " + datadir::kApiAllow + ")";
  bool counted = false;
  for (Count &c : counts_)
    if (c.host == host) {
      ++c.refused;
      counted = true;
    }
  // Only a host that gets a new slot prints a first line. With hostsMax_ 32, the 33rd distinct
  // host of a period only adds to others_.
  if (!counted && counts_.size() < hostsMax_) {
    counts_.push_back({host, 1});
    lines->push_back(first);
  } else if (!counted) {
    ++others_;
  }
  // logged_ is never cleared, so each remembered host reaches the LOG at most once per run,
  // whatever the periods.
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
  if (!period_.ended(now)) return;
  const std::string period = " refused in " + std::to_string(period_.seconds()) + " s (not in " +
                             datadir::kApiAllow + ")";
  // A host refused once was already told by its first line, so only repeat counts are printed.
  for (const Count &c : counts_)
    if (c.refused > 1)
      lines->push_back("API port: " + std::to_string(c.refused) + " connections from " + addressText(c.host) +
                       period);
  if (others_ > 0)
    lines->push_back("API port: " + std::to_string(others_) + " connections from hosts beyond the first " +
                     std::to_string(hostsMax_) + period);
  counts_.clear();
  others_ = 0;
}

void HeldRefusals::refused(uint64_t now, std::vector<std::string> *lines) {
  report(now, lines);
  // A negative value means no period is open, so this refusal is told at once and opens one; later
  // refusals in the period only add to more_.
  if (period_.msToEnd(now) < 0) {
    period_.open(now);
    lines->push_back("API port: a request refused: the requests held are at their bound");
  } else {
    ++more_;
  }
}

void HeldRefusals::report(uint64_t now, std::vector<std::string> *lines) {
  // ended() runs first, so the period closes even when more_ is 0 and nothing is printed.
  if (!period_.ended(now) || more_ == 0) return;
  lines->push_back("API port: " + std::to_string(more_) + " more requests refused in " +
                   std::to_string(period_.seconds()) + " s: the requests held were at their bound");
  more_ = 0;
}
