// The connections that the local API port refuses (peers that APIallow.txt
// does not list), told at a bounded rate however many come: a host's first
// refusal in a period at once, and when the period has ended, how many of
// its connections were refused in it (for a host refused more than once).
// At most kRefusalHostsMax hosts are counted one by one in a period; the
// refusals of further hosts are counted together. Each host is also told
// to the cloud in a LOG once per run; at most kRefusalLogHostsMax hosts are
// remembered for that, and when more come one LOG says that further hosts
// are told on standard error only. Memory stays within these bounds. Times
// are milliseconds of a clock that the caller reads (tests run on a
// simulated one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

constexpr unsigned kRefusalPeriodMs = 60000;
constexpr size_t kRefusalHostsMax = 32;
constexpr size_t kRefusalLogHostsMax = 256;

// The period of a report: opened by the first event, then ended by time.
class ReportPeriod {
 public:
  explicit ReportPeriod(unsigned ms) : ms_(ms) {}
  // Opens a period at now unless one is open.
  void open(uint64_t now);
  // true, once, when the open period's time is up at now; it is then closed.
  bool ended(uint64_t now);
  // Milliseconds until the period ends (0 when it has), -1 when none is open.
  long msToEnd(uint64_t now) const;
  unsigned seconds() const { return ms_ / 1000; }

 private:
  unsigned ms_;
  bool open_ = false;
  uint64_t end_ = 0;
};

class RefusalReport {
 public:
  explicit RefusalReport(unsigned periodMs = kRefusalPeriodMs, size_t hostsMax = kRefusalHostsMax,
                         size_t logHostsMax = kRefusalLogHostsMax);

  // A connection of host (host byte order) refused at now. Lines for
  // standard error are appended to lines (the counts of a period that has
  // ended first), texts for the cloud's LOG to logs.
  void refused(uint32_t host, uint64_t now, std::vector<std::string> *lines, std::vector<std::string> *logs);
  // Ends the period when its time is up at now; its counts go to lines.
  void report(uint64_t now, std::vector<std::string> *lines);
  // Milliseconds until the period ends (0 when it has), -1 when no period
  // is open.
  long msToReport(uint64_t now) const { return period_.msToEnd(now); }

  size_t countedHosts() const { return counts_.size(); }
  size_t loggedHosts() const { return logged_.size(); }

 private:
  struct Count {
    uint32_t host;
    unsigned long long refused;
  };

  ReportPeriod period_;
  size_t hostsMax_, logHostsMax_;
  std::vector<Count> counts_;          // this period's hosts, at most hostsMax_
  unsigned long long others_ = 0;      // this period's refusals of further hosts
  std::set<uint32_t> logged_;          // at most logHostsMax_
  bool moreLogged_ = false;            // the LOG on further hosts was given
};

// Whole requests that the port refuses because it holds as much as it may
// (the bytes of the requests gathered and not yet answered at their cap,
// or as many waiting for a serving thread as may wait), told at the same
// rate: the first of a period at once, how many more when it has ended.
class HeldRefusals {
 public:
  explicit HeldRefusals(unsigned periodMs = kRefusalPeriodMs) : period_(periodMs) {}

  // A request refused at now; lines for standard error are appended.
  void refused(uint64_t now, std::vector<std::string> *lines);
  void report(uint64_t now, std::vector<std::string> *lines);
  long msToReport(uint64_t now) const { return period_.msToEnd(now); }

 private:
  ReportPeriod period_;
  unsigned long long more_ = 0;  // refused in this period after its first
};
