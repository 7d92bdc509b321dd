// A small StatusNotifierItem publisher: one tray item with an icon, a title,
// a tooltip and a dbusmenu menu on the D-Bus session bus. Every operation
// may be called from any thread; the bus objects themselves live on the
// thread that runs the loop (Item::Run).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvex::app::sni {

struct State;

// Handle of one menu entry; empty until the item hands one out. Copies
// refer to the same entry.
class MenuItem {
 public:
  MenuItem() = default;
  explicit operator bool() const { return state_ != nullptr; }
  // The entry's dbusmenu id (above 0), as clicks name it.
  int id() const { return id_; }

  void SetTitle(std::string_view title) const;
  void Enable() const;
  void Disable() const;
  void Show() const;
  void Hide() const;

 private:
  friend class Item;
  MenuItem(std::shared_ptr<State> s, int id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<State> state_;
  int id_ = 0;
};

class Item {
 public:
  // id: the item's Id property, also its bus name's last part.
  explicit Item(std::string id);
  ~Item();
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // Publishes the item and runs the loop on the calling thread until Quit.
  // on_ready runs on this thread once the item is on the bus; on_quit runs
  // after the loop has ended and the item has left the bus. Fails, before
  // on_ready, when the session bus cannot be reached. One run per item; at
  // most one item runs in a process at a time.
  platform::Status Run(const std::function<void()>& on_ready, const std::function<void()>& on_quit);
  // Ends the loop; later calls do nothing. Pending and later clicks are
  // dropped.
  void Quit();

  // The icon from PNG bytes; bytes that cannot be decoded leave the old one.
  void SetIcon(std::string_view png);
  void SetTitle(std::string_view title);
  void SetTooltip(std::string_view tooltip);

  // Appends an enabled, visible entry.
  MenuItem AddItem(std::string_view title, std::string_view tooltip);
  void AddSeparator();

  // Blocks until an enabled, visible entry is clicked and returns its id;
  // nullopt once the item has quit.
  std::optional<int> NextClick();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvex::app::sni
