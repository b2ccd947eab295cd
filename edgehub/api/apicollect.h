// The gathering of requests on the local API port, apart from the sockets:
// each connection's request grows piece by piece as its bytes arrive, until
// it is whole (an HL7 message up to its end byte, a sharing request once it
// parses, any other request with its first piece), the peer stops sending,
// or its time is up. One thread gathers for all connections, so that slow
// peers hold no thread; only whole requests reach the threads that serve
// them. Times are milliseconds of a clock that the caller reads (tests and
// the fuzz target run on a simulated one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "edgehub/api/apitext.h"

// The time a whole request may take from its connection on (an HL7 message
// as much as a JSON request); a peer that has not sent it by then is
// dropped unanswered.
constexpr unsigned kApiRequestMs = 60000;
// Connections whose request is still coming, at most; a new connection
// beyond makes the oldest go, so that slow peers cannot lock out others.
constexpr size_t kApiGatheringMax = 64;
// The bytes they hold together with the whole requests not yet answered,
// at most; beyond, the oldest being gathered go, and a request that still
// goes beyond is refused.
constexpr size_t kApiGatheredBytesMax = 4 * kHl7CollectMax;

// One connection's request.
class RequestGather {
 public:
  enum class State {
    kCollecting,  // more is to come
    kReady,       // to be answered
    kDropped,     // nothing came: closed unanswered
    kRefused,     // beyond the bytes held: given the refusal answer at once
  };
  enum class Kind { kNone, kHl7, kJson };

  // The bytes of one receive (length above 0).
  State received(const char *piece, size_t length);
  // The peer's sending side ended, or a receive failed: a request begun is
  // answered as it stands, a connection without one is dropped.
  State ended();
  // The request is not taken: its peer gets the refusal answer.
  void refuse() { state_ = State::kRefused; }

  State state() const { return state_; }
  Kind kind() const { return kind_; }
  // The request as collected: an HL7 message from its start byte, or the
  // JSON text.
  const std::string &text() const { return text_; }
  // kDone when whole, kTooLong when it went over its cap (the rest was not
  // taken), kMore when the peer stopped before its end.
  Collect collected() const { return collected_; }
  // The size of the first receive.
  size_t firstSize() const { return firstSize_; }

 private:
  State state_ = State::kCollecting;
  Kind kind_ = Kind::kNone;
  Collect collected_ = Collect::kMore;
  std::string text_;
  size_t firstSize_ = 0;
};

// The connections being gathered, oldest first, each known by an id (its
// socket) and with the deadline of its request.
class GatherTable {
 public:
  explicit GatherTable(unsigned requestMs = kApiRequestMs, size_t maxCount = kApiGatheringMax,
                       size_t maxBytes = kApiGatheredBytesMax);

  // A new connection at now (its id is not in the table). The ids that had
  // to go to make room, oldest first, are appended to dropped.
  void admit(int id, uint64_t now, std::vector<int> *dropped);
  // The bytes of one receive of id at now, or (length 0) the end of its
  // sending side or a failed receive. true when the request has left the
  // table into *ready: whole (kReady), or refused (kRefused) because with
  // it the bytes gathered and held would pass the cap. Ids that went (id
  // itself when its time was up or nothing came, the oldest when the bytes
  // gathered alone are over the cap) are appended to dropped.
  bool received(int id, const char *piece, size_t length, uint64_t now, RequestGather *ready,
                std::vector<int> *dropped);
  // Removes the ids whose time is up at now, appending them to dropped.
  void expire(uint64_t now, std::vector<int> *dropped);
  // Milliseconds until the next deadline (0 when one has passed), -1 when
  // the table is empty.
  long msToNextDeadline(uint64_t now) const;

  // The bytes of whole requests that have left the table and are not yet
  // answered (waiting for a serving thread or being served): they count
  // against the cap with those gathered.
  void setHeld(size_t bytes) { held_ = bytes; }

  bool holds(int id) const;
  std::vector<int> ids() const;
  size_t size() const { return entries_.size(); }
  size_t bytes() const;

 private:
  struct Entry {
    int id;
    uint64_t deadline;
    RequestGather request;
  };
  std::list<Entry>::iterator find(int id);
  void dropOver(std::vector<int> *dropped);

  unsigned requestMs_;
  size_t maxCount_, maxBytes_;
  size_t held_ = 0;
  std::list<Entry> entries_;
};
