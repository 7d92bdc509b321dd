// The event frames of a relay download and how the proxy rewrites them for
// its client: the frame readers, the per-request frame state, the splitter
// of the byte stream and the socket-free copy core built from them. Free
// functions are pure; a splitter or copier belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorvex::connect {

// What the copy of one relayed answer remembers between frames.
struct streamCompatState {
  bool showThinking = false;           // thinking blocks pass to the client
  // Indexes of the blocks being hidden: a set, as a node may send any number.
  std::unordered_set<int64_t> hiddenBlocks;
  bool sawMessageStop = false;
  bool sawToolUse = false;
  std::string clientModel;             // written into message_start when not empty
};

streamCompatState newStreamCompatState(bool show_thinking, std::string client_model);

// The event name of a frame ("" without an "event:" line), a view into it.
std::string_view sseEventType(std::string_view frame);
// The frame's "data:" values joined with "\n"; "" without a data line.
std::string sseData(std::string_view frame);
// The frame to send for a relayed frame, or nullopt to drop it.
std::optional<std::string> normalizeAnthropicFrame(std::string_view frame, streamCompatState& state);
// The debug line of one frame (nothing below debug level 1).
void debugSSEFrame(std::string_view request_id, std::string_view direction, std::string_view frame);

// The most bytes of an unfinished frame one relayed request may hold.
inline constexpr size_t kMaxRelayPending = 1024 * 1024;

// Cuts a byte stream into frames that end in a blank line ("\n\n"). Each
// byte is searched once: a search resumes where the last one stopped.
class frameSplitter {
 public:
  explicit frameSplitter(size_t cap = kMaxRelayPending) : cap_(cap) {}

  // Adds the bytes of one read. False, and nothing added, when the pending
  // bytes would then exceed the cap.
  bool Append(std::string_view bytes);
  // The next complete frame, its blank line included; valid until the next
  // Append. False when no complete frame is pending.
  bool Next(std::string_view* frame);
  // The bytes received and not yet cut into a frame.
  std::string_view Pending() const { return std::string_view(buf_).substr(start_); }

 private:
  size_t cap_;
  std::string buf_;
  size_t start_ = 0;  // first byte not yet cut
  size_t scan_ = 0;   // bytes before this hold no frame end beginning after start_
};

// The copy of one relayed answer without its sockets: splits the relay's
// bytes into frames, drops and rewrites them, logs what the frames tell,
// and hands each frame to send to write, one call per frame.
class relayCopier {
 public:
  using Write = std::function<void(std::string_view frame)>;
  relayCopier(std::string request_id, bool want_status, streamCompatState state, Write write);

  // Handles the bytes of one read. False on overflow: nothing was handled.
  bool Feed(std::string_view bytes);
  // The stream ended: whatever is left forms one last frame, sent with the
  // blank line it lacks so that the client's parser sees the event.
  void Finish();

  const streamCompatState& state() const { return state_; }

 private:
  // last: the left-over frame, which gets no debug lines and no loop test.
  void step(std::string_view frame, bool last);

  std::string request_id_;
  bool want_status_;
  streamCompatState state_;
  Write write_;
  frameSplitter splitter_;
  std::string scratch_;  // a rewritten frame, reused
};

}  // namespace quorvex::connect
