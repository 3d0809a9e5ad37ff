// Message queues. Writers append to the current buffer; update() (called
// explicitly, once per frame by the owner, never automatically) makes the
// current buffer the previous one and starts a new one, so a message lives for
// two updates. Each reader keeps its own cursor and sees each message once, in
// order.
#pragma once

#include <cstdint>
#include <vector>

namespace ecs {

template <class T>
class Messages {
 public:
  void send(T message) { current_.push_back({next_id_++, std::move(message)}); }

  void update() {
    previous_ = std::move(current_);
    current_.clear();
  }

  void clear() {
    previous_.clear();
    current_.clear();
  }

  // Messages with an id at or after the cursor; moves the cursor past them.
  std::vector<T> read_from(std::uint64_t& cursor) const {
    std::vector<T> out;
    for (const auto* buffer : {&previous_, &current_})
      for (const Stamped& m : *buffer)
        if (m.id >= cursor) out.push_back(m.message);
    cursor = next_id_;
    return out;
  }

  std::size_t len() const { return previous_.size() + current_.size(); }

 private:
  struct Stamped {
    std::uint64_t id;
    T message;
  };
  std::vector<Stamped> previous_;
  std::vector<Stamped> current_;
  std::uint64_t next_id_ = 0;
};

// A reader's cursor, kept in the reading system's local state.
template <class T>
class MessageReader {
 public:
  std::vector<T> read(const Messages<T>& queue) { return queue.read_from(cursor_); }

 private:
  std::uint64_t cursor_ = 0;
};

}  // namespace ecs
