#include "edgehub/api/apicollect.h"

#include <cassert>

RequestGather::State RequestGather::received(const char *piece, size_t length) {
  if (state_ != State::kCollecting || length == 0) return state_;
  if (kind_ == Kind::kNone) {
    // The first piece decides: HL7 by its start byte, else JSON, which
    // waits for more only when it is a sharing request not yet whole.
    firstSize_ = length;
    if (piece[0] == kHl7StartByte) {
      kind_ = Kind::kHl7;
      collected_ = collectHl7(text_, piece, length);
    } else {
      kind_ = Kind::kJson;
      text_.assign(piece, length);
      collected_ = awaitsMoreJson(text_) ? Collect::kMore : Collect::kDone;
    }
  } else if (kind_ == Kind::kHl7) {
    collected_ = collectHl7(text_, piece, length);
  } else {
    collected_ = collectJson(text_, piece, length);
  }
  if (collected_ != Collect::kMore) state_ = State::kReady;
  return state_;
}

RequestGather::State RequestGather::ended() {
  if (state_ == State::kCollecting) state_ = kind_ == Kind::kNone ? State::kDropped : State::kReady;
  return state_;
}

GatherTable::GatherTable(unsigned requestMs, size_t maxCount, size_t maxBytes)
    : requestMs_(requestMs), maxCount_(maxCount), maxBytes_(maxBytes) {
  assert(maxCount_ > 0);
}

std::list<GatherTable::Entry>::iterator GatherTable::find(int id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->id == id) return it;
  return entries_.end();
}

bool GatherTable::holds(int id) const {
  for (const Entry &e : entries_)
    if (e.id == id) return true;
  return false;
}

std::vector<int> GatherTable::ids() const {
  std::vector<int> out;
  for (const Entry &e : entries_) out.push_back(e.id);
  return out;
}

size_t GatherTable::bytes() const {
  size_t n = 0;
  for (const Entry &e : entries_) n += e.request.text().size();
  return n;
}

void GatherTable::dropOver(std::vector<int> *dropped) {
  while (!entries_.empty() && (entries_.size() > maxCount_ || bytes() > maxBytes_)) {
    dropped->push_back(entries_.front().id);
    entries_.pop_front();
  }
}

void GatherTable::admit(int id, uint64_t now, std::vector<int> *dropped) {
  entries_.push_back(Entry{id, now + requestMs_, RequestGather()});
  dropOver(dropped);
}

bool GatherTable::received(int id, const char *piece, size_t length, uint64_t now, RequestGather *ready,
                           std::vector<int> *dropped) {
  const auto it = find(id);
  if (it == entries_.end()) return false;
  if (now >= it->deadline) {
    dropped->push_back(id);
    entries_.erase(it);
    return false;
  }
  const RequestGather::State state = length > 0 ? it->request.received(piece, length) : it->request.ended();
  if (state == RequestGather::State::kDropped) {
    dropped->push_back(id);
    entries_.erase(it);
    return false;
  }
  if (state == RequestGather::State::kCollecting) {
    dropOver(dropped);
    if (!holds(id)) return false;  // it was the oldest
  }
  // Before it grew, what was gathered and held was within the cap; without
  // it, it is again.
  if (bytes() + held_ > maxBytes_) it->request.refuse();
  else if (state != RequestGather::State::kReady) return false;
  *ready = std::move(it->request);
  entries_.erase(it);
  return true;
}

void GatherTable::expire(uint64_t now, std::vector<int> *dropped) {
  // Deadlines follow the order of admission, but a clock that stepped back
  // must not keep a late one: every entry is looked at.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now >= it->deadline) {
      dropped->push_back(it->id);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

long GatherTable::msToNextDeadline(uint64_t now) const {
  if (entries_.empty()) return -1;
  uint64_t next = entries_.front().deadline;
  for (const Entry &e : entries_)
    if (e.deadline < next) next = e.deadline;
  return next <= now ? 0 : static_cast<long>(next - now);
}
