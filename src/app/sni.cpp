/*
 * Puts a tray icon on the session D-Bus as a StatusNotifierItem with a dbusmenu menu, and hands
 * menu clicks back to a waiting caller. Item and its MenuItems share one State: any thread changes
 * title, icon, tooltip and entries under its mutex, and menu changes are posted as idle callbacks
 * to the default GLib main context, which Item::Run's thread acquires and runs. Run registers the
 * item object, claims a service name, builds the dbusmenu root, calls on_ready, waits until the
 * menu answers on the bus, and only then watches for the watcher and registers with it. Clicks go
 * into a queue that NextClick blocks on; Quit wakes it and ends the loop, after which Run leaves
 * the bus and calls on_quit.
 */
#include "app/sni.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

// After every header that declares or uses the libraries' functions.
#include "app/desktop_calls.h"

namespace quorvex::app::sni {

namespace {

// Bus paths and names of the item and its menu; kMenuPath is both what the Menu property reports
// and where dbusmenu_server_new exports the menu.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// Parsed once by itemInterfaceInfo; getProperty answers each property listed here, and all of them
// are read-only.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Sizes offered to the host; it picks the one that fits its panel.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128};

// One scaled copy of the icon in the form the IconPixmap property carries.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;  // ARGB32, network byte order, row after row
};

// One menu row as the caller last set it. Its id comes from next_id, is unique within the item and
// is also the dbusmenu item id; separators have no title and are never clickable.
struct Entry {
  int id = 0;
  bool separator = false;
  std::string title, tooltip;
  bool enabled = true;
  bool visible = true;
};

// An entry as last handed to dbusmenu.
struct Shown {
  DbusmenuMenuitem* mi = nullptr;  // owned by the root
  // What was last written to mi; applyMenu writes only the properties that differ from it.
  Entry applied;
};

// Counts runs in this process so two runs ask for different service names.
std::atomic<int> runs{0};

}  // namespace

// Everything an Item and its MenuItems share. GLib registrations and posted closures hold strong
// references to it, so it can outlive the Item.
struct State {
  explicit State(std::string item_id) : id(std::move(item_id)) {}

  const std::string id;

  std::mutex mu;  // guards the block below; never held while calling GLib
  // Notified when a click is queued or quit is set; NextClick waits on it.
  std::condition_variable clicked;
  std::string title, tooltip;
  std::string icon_png;
  std::vector<Pixmap> pixmaps;
  std::vector<Entry> entries;
  // Starts at 1 because the dbusmenu root uses id 0.
  int next_id = 1;
  // Ids of clicked entries in click order, taken by NextClick; cleared on quit.
  std::deque<int> clicks;
  // Set by the first Run; a second Run on the same item fails.
  bool started = false;
  // Once set, clicks are dropped and NextClick returns nothing; Quit sets it and Run sets it again
  // when its loop ends.
  bool quit = false;
  // True from queueMenuSync until applyMenu starts, so a burst of changes shares one posted sync.
  bool menu_sync_queued = false;
  GDBusConnection* conn = nullptr;  // referenced while the item is on the bus
  std::string service;              // the name the watcher is told
  GMainLoop* loop = nullptr;        // referenced while the loop may run

  // Non-null between menu setup and teardown in Run; applyMenu does nothing while it is null, so
  // entries added before Run are applied by Run itself.
  DbusmenuServer* server = nullptr;  // set while the menu is up

  // Only the loop thread touches these.
  DbusmenuMenuitem* root = nullptr;
  // dbusmenu items by entry id, with what each last showed.
  std::map<int, Shown> shown;
};

namespace {

using StatePtr = std::shared_ptr<State>;

// Queues fn on the default main context, which only the running item's
// loop thread dispatches.
void post(std::function<void()> fn) {
  if (!desktop::Load()) return;  // no loop can ever run it
  // An idle source runs once the loop has nothing more urgent to dispatch.
  GSource* src = g_idle_source_new();
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Runs fn once; removing the source triggers the destroy notify, which deletes the heap
        // copy of fn.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  // A null context is the global default one, the context Run acquires.
  g_source_attach(src, nullptr);
  // The context now holds the source, so our own reference is dropped.
  g_source_unref(src);
}

// user_data of GLib registrations: a strong reference freed with them.
gpointer holdState(const StatePtr& s) { return new StatePtr(s); }
void releaseState(gpointer p) { delete static_cast<StatePtr*>(p); }
// Valid only while the registration that received holdState's pointer is alive.
State& stateOf(gpointer p) { return **static_cast<StatePtr*>(p); }

// Emits an argument-less change signal for the item; does nothing before Run puts the item on the
// bus or after it leaves. The connection is referenced under the lock and used outside it, so no
// GLib call happens with mu held.
void emitSignal(State& s, const char* name) {
  GDBusConnection* conn = nullptr;
  {
    std::lock_guard lk(s.mu);
    if (s.conn) conn = G_DBUS_CONNECTION(g_object_ref(s.conn));
  }
  if (!conn) return;
  // A null destination broadcasts; hosts react by reading the property again.
  g_dbus_connection_emit_signal(conn, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
  g_object_unref(conn);
}

// Decodes a PNG and scales it to every size in kIconSizes, keeping its aspect ratio. Returns empty
// when the libraries are missing, decoding fails or the image is not 8-bit RGB, which SetIcon
// takes as keeping the old icon.
std::vector<Pixmap> decodeIcon(std::string_view png) {
  if (!desktop::Load()) return {};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // close runs even after a failed write, and both must succeed for the image to be used.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::vector<Pixmap> out;
  if (full && gdk_pixbuf_get_colorspace(full) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_bits_per_sample(full) == 8) {
    const int w0 = gdk_pixbuf_get_width(full);
    const int h0 = gdk_pixbuf_get_height(full);
    for (int size : kIconSizes) {
      // The longer side gets size and the shorter is scaled down, at least 1: a 200x100 image at
      // size 32 gives 32x16, and a 1000x1 image at 16 gives 16x1.
      int w = w0 >= h0 ? size : std::max(1, size * w0 / h0);
      int h = h0 >= w0 ? size : std::max(1, size * h0 / w0);
      GdkPixbuf* pb = gdk_pixbuf_scale_simple(full, w, h, GDK_INTERP_HYPER);
      // A size whose scaling fails is left out.
      if (!pb) continue;
      // Pixels may be 3 or 4 bytes and rows may be padded, so both channels and stride are used to
      // step through them.
      const int channels = gdk_pixbuf_get_n_channels(pb);
      const bool alpha = gdk_pixbuf_get_has_alpha(pb);
      const int stride = gdk_pixbuf_get_rowstride(pb);
      const guchar* px = gdk_pixbuf_read_pixels(pb);
      Pixmap pm{w, h, std::string(static_cast<size_t>(w) * h * 4, '\0')};
      char* o = pm.argb.data();
      for (int y = 0; y < h; ++y) {
        const guchar* row = px + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < w; ++x, o += 4) {
          const guchar* p = row + static_cast<ptrdiff_t>(x) * channels;
          // Reorders RGB(A) into ARGB bytes; an image without alpha is made fully opaque.
          o[0] = static_cast<char>(alpha ? p[3] : 0xff);
          o[1] = static_cast<char>(p[0]);
          o[2] = static_cast<char>(p[1]);
          o[3] = static_cast<char>(p[2]);
        }
      }
      g_object_unref(pb);
      out.push_back(std::move(pm));
    }
  }
  g_object_unref(loader);
  return out;
}

// Builds the a(iiay) value of width, height and pixel bytes for each pixmap.
GVariant* pixmapsVariant(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& pm : pixmaps) {
    g_variant_builder_add(&b, "(ii@ay)", pm.width, pm.height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pm.argb.data(), pm.argb.size(), 1));
  }
  return g_variant_builder_end(&b);
}

// An empty a(iiay) for the pixmap properties this item never fills.
GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Answers property reads from State under its lock. Fixed properties are constants, and the
// icon-name properties are empty because the icon is only sent as pixmaps; any other name gets
// UnknownProperty.
GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                      gpointer user_data) {
  State& s = stateOf(user_data);
  std::string_view n = name;
  std::lock_guard lk(s.mu);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(s.id.c_str());
  if (n == "Title") return g_variant_new_string(s.title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  // Tells hosts that a click opens the menu rather than calling Activate.
  if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (n == "IconPixmap") return pixmapsVariant(s.pixmaps);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return emptyPixmaps();
  if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
      n == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  // Tooltip fields are icon name, icon pixmaps, title and description; only the description
  // carries the text.
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), s.tooltip.c_str(), "");
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Activation and scrolling mean nothing here: the item is only a menu.
void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                GDBusMethodInvocation* invocation, gpointer) {
  // A reply with no value lets the caller's call complete.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {methodCall, getProperty, nullptr, {}};

GDBusInterfaceInfo* itemInterfaceInfo() {
  // Parsed on first use and kept for the life of the process.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// dbusmenu callback on the loop thread; user_data is a raw State pointer, and Run disconnects
// these handlers before it tears the menu down.
void onActivated(DbusmenuMenuitem* mi, guint, gpointer user_data) {
  State& s = *static_cast<State*>(user_data);
  const int id = dbusmenu_menuitem_get_id(mi);
  std::lock_guard lk(s.mu);
  // Clicks after quit are dropped.
  if (s.quit) return;
  for (const auto& e : s.entries) {
    if (e.id != id) continue;
    // A host may still send a click for an entry that was just disabled
    // or hidden; such an entry cannot be chosen.
    if (e.enabled && e.visible && !e.separator) {
      s.clicks.push_back(id);
      s.clicked.notify_all();
    }
    return;
  }
}

// Brings dbusmenu's items up to the entries; loop thread only.
void applyMenu(State& s) {
  // Copies the entries under the lock and talks to dbusmenu outside it. Clearing menu_sync_queued
  // first means a change made after the copy queues a fresh sync.
  std::vector<Entry> entries;
  {
    std::lock_guard lk(s.mu);
    s.menu_sync_queued = false;
    if (!s.server) return;
    entries = s.entries;
  }
  for (const auto& e : entries) {
    auto it = s.shown.find(e.id);
    if (it == s.shown.end()) {
      DbusmenuMenuitem* mi = dbusmenu_menuitem_new_with_id(e.id);
      if (e.separator) {
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(onActivated), &s);
      }
      // Entries are only appended and never removed, so appending new items here keeps the menu in
      // entries order.
      dbusmenu_menuitem_child_append(s.root, mi);
      // The root now owns mi; the stored pointer stays valid while the root lives.
      g_object_unref(mi);
      it = s.shown.emplace(e.id, Shown{mi, Entry{.id = e.id, .separator = e.separator}}).first;
      // A separator needs nothing beyond its type.
      if (e.separator) continue;
      // Force the first round to write every property.
      it->second.applied.title = e.title + "\x01";
      it->second.applied.tooltip = e.tooltip + "\x01";
      it->second.applied.enabled = !e.enabled;
      it->second.applied.visible = !e.visible;
    }
    if (e.separator) continue;
    Entry& a = it->second.applied;
    DbusmenuMenuitem* mi = it->second.mi;
    if (a.title != e.title) dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, e.title.c_str());
    if (a.tooltip != e.tooltip) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC, e.tooltip.c_str());
    }
    if (a.enabled != e.enabled) dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, e.enabled);
    if (a.visible != e.visible) dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_VISIBLE, e.visible);
    // Remembered for the next comparison.
    a = e;
  }
}

// Keeps at most one sync waiting; the posted closure holds sp, so State outlives it. Queued before
// Run, the closure waits in the context until Run's thread dispatches it.
void queueMenuSync(const StatePtr& sp) {
  {
    std::lock_guard lk(sp->mu);
    if (sp->menu_sync_queued) return;
    sp->menu_sync_queued = true;
  }
  post([sp] { applyMenu(*sp); });
}

// Applies change to the entry with this id and queues a sync; an unknown id changes nothing, and a
// null state does nothing at all.
void changeEntry(const StatePtr& sp, int id, const std::function<void(Entry&)>& change) {
  if (!sp) return;
  {
    std::lock_guard lk(sp->mu);
    for (auto& e : sp->entries) {
      if (e.id == id) change(e);
    }
  }
  queueMenuSync(sp);
}

// GIO calls this on the loop thread each time the watcher name gains an owner, including at once
// when it already has one; it stops registering once Run has cleared conn.
void onWatcherAppeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer user_data) {
  State& s = stateOf(user_data);
  std::string service;
  {
    std::lock_guard lk(s.mu);
    if (!s.conn) return;
    service = s.service;
  }
  // A refused registration leaves the item unseen until the watcher comes
  // back; there is nothing better to do with the answer.
  g_dbus_connection_call(conn, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

// Asks our own menu object, over the bus, until it answers; the menu
// server exports it once its own bus lookup has come back to this loop.
// Gives up after a few seconds: a late menu is better than no item.
void waitForMenu(GDBusConnection* conn) {
  // Lives on this stack frame; the loop below does not leave until the callback has written it.
  struct Probe {
    bool done = false;
    bool ok = false;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    Probe p;
    // Calls our own unique name, so the answer comes from this process's dbusmenu server once it
    // has exported the path.
    g_dbus_connection_call(
        conn, g_dbus_connection_get_unique_name(conn), kMenuPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer user_data) {
          auto* probe = static_cast<Probe*>(user_data);
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          probe->ok = r != nullptr;
          if (r) g_variant_unref(r);
          probe->done = true;
        },
        &p);
    while (!p.done) g_main_context_iteration(nullptr, TRUE);
    if (p.ok) return;
    // 2 ms between tries.
    g_usleep(2000);
  }
}

// Returns the message and frees the error; a null error gives "unknown error".
std::string takeError(GError* err) {
  std::string msg = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return msg;
}

}  // namespace

// ---- MenuItem ----

void MenuItem::SetTitle(std::string_view title) const {
  // title is captured by reference, which holds because changeEntry calls the change before
  // returning.
  changeEntry(state_, id_, [&](Entry& e) { e.title = title; });
}
void MenuItem::Enable() const {
  changeEntry(state_, id_, [](Entry& e) { e.enabled = true; });
}
void MenuItem::Disable() const {
  changeEntry(state_, id_, [](Entry& e) { e.enabled = false; });
}
void MenuItem::Show() const {
  changeEntry(state_, id_, [](Entry& e) { e.visible = true; });
}
void MenuItem::Hide() const {
  changeEntry(state_, id_, [](Entry& e) { e.visible = false; });
}

// ---- Item ----

Item::Item(std::string id) : state_(std::make_shared<State>(std::move(id))) {}

Item::~Item() = default;

// Identical bytes skip decoding, and bytes that do not decode keep the previous icon. Decoding
// runs with the lock released.
void Item::SetIcon(std::string_view png) {
  {
    std::lock_guard lk(state_->mu);
    if (png == state_->icon_png) return;
  }
  std::vector<Pixmap> pixmaps = decodeIcon(png);
  if (pixmaps.empty()) return;
  {
    std::lock_guard lk(state_->mu);
    state_->icon_png = png;
    state_->pixmaps = std::move(pixmaps);
  }
  // NewIcon makes hosts read IconPixmap again.
  emitSignal(*state_, "NewIcon");
}

void Item::SetTitle(std::string_view title) {
  {
    std::lock_guard lk(state_->mu);
    state_->title = title;
  }
  // Emitted even when the title did not change.
  emitSignal(*state_, "NewTitle");
}

void Item::SetTooltip(std::string_view tooltip) {
  {
    std::lock_guard lk(state_->mu);
    state_->tooltip = tooltip;
  }
  emitSignal(*state_, "NewToolTip");
}

// Items added before or during on_ready are on the bus before any watcher learns of the item;
// later ones are synced through the loop.
MenuItem Item::AddItem(std::string_view title, std::string_view tooltip) {
  int id = 0;
  {
    std::lock_guard lk(state_->mu);
    id = state_->next_id++;
    state_->entries.push_back(Entry{.id = id, .title = std::string(title), .tooltip = std::string(tooltip)});
  }
  queueMenuSync(state_);
  return MenuItem(state_, id);
}

void Item::AddSeparator() {
  {
    std::lock_guard lk(state_->mu);
    state_->entries.push_back(Entry{.id = state_->next_id++, .separator = true});
  }
  queueMenuSync(state_);
}

// Blocks until a click or quit. After quit it returns nullopt for this and every later call, even
// if clicks were queued.
std::optional<int> Item::NextClick() {
  std::unique_lock lk(state_->mu);
  state_->clicked.wait(lk, [&] { return state_->quit || !state_->clicks.empty(); });
  if (state_->quit) return std::nullopt;
  int id = state_->clicks.front();
  state_->clicks.pop_front();
  return id;
}

// A repeated call does nothing. Waiters wake at once; the loop is ended from its own thread. If
// Run has not made its loop yet, the posted call finds no loop and Run sees quit before starting
// one.
void Item::Quit() {
  {
    std::lock_guard lk(state_->mu);
    if (state_->quit) return;
    state_->quit = true;
    state_->clicks.clear();
    state_->clicked.notify_all();
  }
  post([sp = state_] {
    std::lock_guard lk(sp->mu);
    if (sp->loop) g_main_loop_quit(sp->loop);
  });
}

// Runs the item on the calling thread until Quit, holding the default main context throughout;
// returns after leaving the bus and calling on_quit. One run per Item.
platform::Status Item::Run(const std::function<void()>& on_ready, const std::function<void()>& on_quit) {
  State& s = *state_;
  {
    std::lock_guard lk(s.mu);
    if (s.started) return platform::Fail("tray item: already run");
    s.started = true;
  }
  std::string why;
  if (!desktop::Load(&why)) return platform::Fail("tray item: desktop libraries: " + why);

  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) return platform::Fail("session bus: " + takeError(err));
  // Posted work and dbusmenu's callbacks are dispatched from the default context, so the run needs
  // it as its own; another owner fails the run.
  if (!g_main_context_acquire(nullptr)) {
    g_object_unref(conn);
    return platform::Fail("tray item: another loop runs");
  }

  // The registration holds a strong State reference, freed by releaseState when it is
  // unregistered.
  const guint reg = g_dbus_connection_register_object(conn, kItemPath, itemInterfaceInfo(), &kVTable,
                                                      holdState(state_), releaseState, &err);
  if (reg == 0) {
    g_main_context_release(nullptr);
    g_object_unref(conn);
    return platform::Fail("tray item: " + takeError(err));
  }

  // The well-known name hosts expect; the unique name serves when it is
  // taken.
  std::string service = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++runs);
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", service.c_str(), 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // A failed call leaves granted at 0, so the unique name is used.
  guint32 granted = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &granted);
    g_variant_unref(reply);
  }
  // 1 is the bus's primary-owner reply; any other reply means the name is not ours.
  const bool own_name = granted == 1;
  if (!own_name) service = g_dbus_connection_get_unique_name(conn);

  // The root's id 0 stays clear of the entry ids, which start at 1.
  DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
  s.root = dbusmenu_menuitem_new_with_id(0);
  dbusmenu_server_set_root(server, s.root);
  {
    std::lock_guard lk(s.mu);
    s.server = server;
    s.conn = G_DBUS_CONNECTION(g_object_ref(conn));
    s.service = service;
  }
  // on_ready runs on this thread with the context held, before any watcher knows of the item.
  if (on_ready) on_ready();
  // A host reads the menu as soon as the watcher names us, and a menu that
  // was not on the bus then stays empty for it: register only once the
  // menu server answers with the items that on_ready added.
  applyMenu(s);
  waitForMenu(conn);
  // A watcher that comes back (a restarted panel) is told again.
  const guint watch = g_bus_watch_name_on_connection(conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     onWatcherAppeared, nullptr, holdState(state_), releaseState);

  GMainLoop* loop = nullptr;
  {
    std::lock_guard lk(s.mu);
    // A Quit that came before this point ends the run without entering the loop.
    if (!s.quit) {
      loop = g_main_loop_new(nullptr, FALSE);
      s.loop = g_main_loop_ref(loop);
    }
  }
  if (loop) g_main_loop_run(loop);

  // Leave the bus at once; the caller's stop sequence may take seconds.
  {
    // Clearing conn stops emitSignal and onWatcherAppeared from using the bus from here on.
    std::lock_guard lk(s.mu);
    s.quit = true;
    s.clicks.clear();
    s.clicked.notify_all();
    if (s.loop) g_main_loop_unref(s.loop);
    s.loop = nullptr;
    if (s.conn) g_object_unref(s.conn);
    s.conn = nullptr;
  }
  if (loop) g_main_loop_unref(loop);
  g_bus_unwatch_name(watch);
  g_dbus_connection_unregister_object(conn, reg);
  // Only a name the bus granted us is released.
  if (own_name) {
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  // onActivated holds a raw State pointer, so its handlers are removed before the items are
  // dropped.
  for (auto& [id, shown] : s.shown) g_signal_handlers_disconnect_by_data(shown.mi, &s);
  s.shown.clear();
  {
    std::lock_guard lk(s.mu);
    s.server = nullptr;
  }
  g_object_unref(server);
  g_object_unref(s.root);
  s.root = nullptr;
  // Gives the default context back so a later loop can acquire it.
  g_main_context_release(nullptr);
  g_object_unref(conn);

  // Runs after the item has left the bus.
  if (on_quit) on_quit();
  return {};
}

}  // namespace quorvex::app::sni
