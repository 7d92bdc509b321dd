// The desktop libraries (GIO and GLib, dbusmenu, gdk-pixbuf) as a table of
// their functions that the tray uses, loaded at run time: only a process
// that shows a tray maps them, and every other command starts without them.
// Included only by the tray's sources. Load() is thread-safe; the table is
// immutable once loaded.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <string>

// Every function of the libraries that the tray calls.
#define QUORVEX_DESKTOP_FUNCTIONS(X) \
  X(dbusmenu_menuitem_child_append) \
  X(dbusmenu_menuitem_get_id) \
  X(dbusmenu_menuitem_new_with_id) \
  X(dbusmenu_menuitem_property_set) \
  X(dbusmenu_menuitem_property_set_bool) \
  X(dbusmenu_server_new) \
  X(dbusmenu_server_set_root) \
  X(g_bus_get_sync) \
  X(g_bus_unwatch_name) \
  X(g_bus_watch_name_on_connection) \
  X(g_dbus_connection_call) \
  X(g_dbus_connection_call_finish) \
  X(g_dbus_connection_call_sync) \
  X(g_dbus_connection_emit_signal) \
  X(g_dbus_connection_get_type) \
  X(g_dbus_connection_get_unique_name) \
  X(g_dbus_connection_register_object) \
  X(g_dbus_connection_unregister_object) \
  X(g_dbus_error_quark) \
  X(g_dbus_method_invocation_return_value) \
  X(g_dbus_node_info_new_for_xml) \
  X(g_error_free) \
  X(g_idle_source_new) \
  X(g_main_context_acquire) \
  X(g_main_context_iteration) \
  X(g_main_context_release) \
  X(g_main_loop_new) \
  X(g_main_loop_quit) \
  X(g_main_loop_ref) \
  X(g_main_loop_run) \
  X(g_main_loop_unref) \
  X(g_object_ref) \
  X(g_object_unref) \
  X(g_set_error) \
  X(g_signal_connect_data) \
  X(g_signal_handlers_disconnect_matched) \
  X(g_source_attach) \
  X(g_source_set_callback) \
  X(g_source_unref) \
  X(g_type_check_instance_cast) \
  X(g_usleep) \
  X(g_variant_builder_add) \
  X(g_variant_builder_end) \
  X(g_variant_builder_init) \
  X(g_variant_get) \
  X(g_variant_new) \
  X(g_variant_new_array) \
  X(g_variant_new_boolean) \
  X(g_variant_new_fixed_array) \
  X(g_variant_new_int32) \
  X(g_variant_new_object_path) \
  X(g_variant_new_string) \
  X(g_variant_type_checked_) \
  X(g_variant_unref) \
  X(gdk_pixbuf_get_bits_per_sample) \
  X(gdk_pixbuf_get_colorspace) \
  X(gdk_pixbuf_get_has_alpha) \
  X(gdk_pixbuf_get_height) \
  X(gdk_pixbuf_get_n_channels) \
  X(gdk_pixbuf_get_rowstride) \
  X(gdk_pixbuf_get_width) \
  X(gdk_pixbuf_loader_close) \
  X(gdk_pixbuf_loader_get_pixbuf) \
  X(gdk_pixbuf_loader_new) \
  X(gdk_pixbuf_loader_write) \
  X(gdk_pixbuf_read_pixels) \
  X(gdk_pixbuf_scale_simple)

namespace quorvex::app::desktop {

struct Functions {
#define QUORVEX_DESKTOP_SLOT(name) decltype(&::name) name = nullptr;
  QUORVEX_DESKTOP_FUNCTIONS(QUORVEX_DESKTOP_SLOT)
#undef QUORVEX_DESKTOP_SLOT
};

// Loads the libraries on the first call; the table, or null with the reason
// in *why when a library or one of its functions is missing. Later calls
// give the same outcome.
const Functions* Load(std::string* why = nullptr);

// The table; only after Load() succeeded.
const Functions& Fn();

}  // namespace quorvex::app::desktop
