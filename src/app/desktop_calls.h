// Calls of the desktop libraries, routed through the table that
// desktop::Load() fills. Include once, in the tray's source, after every
// other header; the libraries' macros expand to these names too
// (g_signal_connect to g_signal_connect_data, casts to
// g_type_check_instance_cast). A name the headers define as a macro of
// their own (g_object_ref) is replaced.
#pragma once

#include "app/desktop_libs.h"

#undef dbusmenu_menuitem_child_append
// Each name becomes the matching slot of the table that Fn() returns, in parentheses. A call such
// as dbusmenu_menuitem_child_append(a, b) then reads (Fn().dbusmenu_menuitem_child_append)(a, b),
// and a bare name is a function-pointer value. A library header read after this file would have
// its declarations rewritten the same way and fail to compile, which is why it must be included
// last. A function added to QUORVEX_DESKTOP_FUNCTIONS needs its pair of lines here too, or its
// calls go straight to the library symbol.
#define dbusmenu_menuitem_child_append (::quorvex::app::desktop::Fn().dbusmenu_menuitem_child_append)
#undef dbusmenu_menuitem_get_id
#define dbusmenu_menuitem_get_id (::quorvex::app::desktop::Fn().dbusmenu_menuitem_get_id)
#undef dbusmenu_menuitem_new_with_id
#define dbusmenu_menuitem_new_with_id (::quorvex::app::desktop::Fn().dbusmenu_menuitem_new_with_id)
#undef dbusmenu_menuitem_property_set
#define dbusmenu_menuitem_property_set (::quorvex::app::desktop::Fn().dbusmenu_menuitem_property_set)
#undef dbusmenu_menuitem_property_set_bool
#define dbusmenu_menuitem_property_set_bool (::quorvex::app::desktop::Fn().dbusmenu_menuitem_property_set_bool)
#undef dbusmenu_server_new
#define dbusmenu_server_new (::quorvex::app::desktop::Fn().dbusmenu_server_new)
#undef dbusmenu_server_set_root
#define dbusmenu_server_set_root (::quorvex::app::desktop::Fn().dbusmenu_server_set_root)
#undef g_bus_get_sync
// Fn() runs the one-time load on first use and returns the same table every time; the slots are
// meant to be called only after Load() has returned a table.
#define g_bus_get_sync (::quorvex::app::desktop::Fn().g_bus_get_sync)
#undef g_bus_unwatch_name
#define g_bus_unwatch_name (::quorvex::app::desktop::Fn().g_bus_unwatch_name)
#undef g_bus_watch_name_on_connection
#define g_bus_watch_name_on_connection (::quorvex::app::desktop::Fn().g_bus_watch_name_on_connection)
#undef g_dbus_connection_call
#define g_dbus_connection_call (::quorvex::app::desktop::Fn().g_dbus_connection_call)
#undef g_dbus_connection_call_finish
#define g_dbus_connection_call_finish (::quorvex::app::desktop::Fn().g_dbus_connection_call_finish)
#undef g_dbus_connection_call_sync
#define g_dbus_connection_call_sync (::quorvex::app::desktop::Fn().g_dbus_connection_call_sync)
#undef g_dbus_connection_emit_signal
#define g_dbus_connection_emit_signal (::quorvex::app::desktop::Fn().g_dbus_connection_emit_signal)
#undef g_dbus_connection_get_type
// GLib's G_TYPE_DBUS_CONNECTION and the G_DBUS_CONNECTION cast expand to this call, so those
// macros also go through the table.
#define g_dbus_connection_get_type (::quorvex::app::desktop::Fn().g_dbus_connection_get_type)
#undef g_dbus_connection_get_unique_name
#define g_dbus_connection_get_unique_name (::quorvex::app::desktop::Fn().g_dbus_connection_get_unique_name)
#undef g_dbus_connection_register_object
#define g_dbus_connection_register_object (::quorvex::app::desktop::Fn().g_dbus_connection_register_object)
#undef g_dbus_connection_unregister_object
#define g_dbus_connection_unregister_object (::quorvex::app::desktop::Fn().g_dbus_connection_unregister_object)
#undef g_dbus_error_quark
// G_DBUS_ERROR expands to g_dbus_error_quark(), so error domains compared or set with it come from
// the loaded library.
#define g_dbus_error_quark (::quorvex::app::desktop::Fn().g_dbus_error_quark)
#undef g_dbus_method_invocation_return_value
#define g_dbus_method_invocation_return_value (::quorvex::app::desktop::Fn().g_dbus_method_invocation_return_value)
#undef g_dbus_node_info_new_for_xml
#define g_dbus_node_info_new_for_xml (::quorvex::app::desktop::Fn().g_dbus_node_info_new_for_xml)
#undef g_error_free
#define g_error_free (::quorvex::app::desktop::Fn().g_error_free)
#undef g_idle_source_new
#define g_idle_source_new (::quorvex::app::desktop::Fn().g_idle_source_new)
#undef g_main_context_acquire
#define g_main_context_acquire (::quorvex::app::desktop::Fn().g_main_context_acquire)
#undef g_main_context_iteration
#define g_main_context_iteration (::quorvex::app::desktop::Fn().g_main_context_iteration)
#undef g_main_context_release
#define g_main_context_release (::quorvex::app::desktop::Fn().g_main_context_release)
#undef g_main_loop_new
#define g_main_loop_new (::quorvex::app::desktop::Fn().g_main_loop_new)
#undef g_main_loop_quit
#define g_main_loop_quit (::quorvex::app::desktop::Fn().g_main_loop_quit)
#undef g_main_loop_ref
#define g_main_loop_ref (::quorvex::app::desktop::Fn().g_main_loop_ref)
#undef g_main_loop_run
#define g_main_loop_run (::quorvex::app::desktop::Fn().g_main_loop_run)
#undef g_main_loop_unref
#define g_main_loop_unref (::quorvex::app::desktop::Fn().g_main_loop_unref)
#undef g_object_ref
// The #undef drops the headers' macro form of g_object_ref, which casts the result to the
// argument's type, so the call returns the plain gpointer of the function.
#define g_object_ref (::quorvex::app::desktop::Fn().g_object_ref)
#undef g_object_unref
// Where g_object_unref is passed as a destroy callback, the expansion is already a function
// pointer of the right type, taken from the table.
#define g_object_unref (::quorvex::app::desktop::Fn().g_object_unref)
#undef g_set_error
// A pointer to a variadic function keeps its variadic call, so the format arguments of g_set_error
// pass through unchanged; the same holds for g_variant_new, g_variant_get and
// g_variant_builder_add.
#define g_set_error (::quorvex::app::desktop::Fn().g_set_error)
#undef g_signal_connect_data
// g_signal_connect and its variants are macros over g_signal_connect_data, so every signal hookup
// lands here.
#define g_signal_connect_data (::quorvex::app::desktop::Fn().g_signal_connect_data)
#undef g_signal_handlers_disconnect_matched
#define g_signal_handlers_disconnect_matched (::quorvex::app::desktop::Fn().g_signal_handlers_disconnect_matched)
#undef g_source_attach
#define g_source_attach (::quorvex::app::desktop::Fn().g_source_attach)
#undef g_source_set_callback
#define g_source_set_callback (::quorvex::app::desktop::Fn().g_source_set_callback)
#undef g_source_unref
#define g_source_unref (::quorvex::app::desktop::Fn().g_source_unref)
#undef g_type_check_instance_cast
// When GLib's cast checks are compiled in, G_TYPE_CHECK_INSTANCE_CAST, which sits behind the
// libraries' cast macros, calls this function, so those casts go through the table too.
#define g_type_check_instance_cast (::quorvex::app::desktop::Fn().g_type_check_instance_cast)
#undef g_usleep
#define g_usleep (::quorvex::app::desktop::Fn().g_usleep)
#undef g_variant_builder_add
#define g_variant_builder_add (::quorvex::app::desktop::Fn().g_variant_builder_add)
#undef g_variant_builder_end
#define g_variant_builder_end (::quorvex::app::desktop::Fn().g_variant_builder_end)
#undef g_variant_builder_init
#define g_variant_builder_init (::quorvex::app::desktop::Fn().g_variant_builder_init)
#undef g_variant_get
#define g_variant_get (::quorvex::app::desktop::Fn().g_variant_get)
#undef g_variant_new
#define g_variant_new (::quorvex::app::desktop::Fn().g_variant_new)
#undef g_variant_new_array
#define g_variant_new_array (::quorvex::app::desktop::Fn().g_variant_new_array)
#undef g_variant_new_boolean
#define g_variant_new_boolean (::quorvex::app::desktop::Fn().g_variant_new_boolean)
#undef g_variant_new_fixed_array
#define g_variant_new_fixed_array (::quorvex::app::desktop::Fn().g_variant_new_fixed_array)
#undef g_variant_new_int32
#define g_variant_new_int32 (::quorvex::app::desktop::Fn().g_variant_new_int32)
#undef g_variant_new_object_path
#define g_variant_new_object_path (::quorvex::app::desktop::Fn().g_variant_new_object_path)
#undef g_variant_new_string
#define g_variant_new_string (::quorvex::app::desktop::Fn().g_variant_new_string)
#undef g_variant_type_checked_
// When type-string checking is compiled in, G_VARIANT_TYPE("...") expands to a call of
// g_variant_type_checked_, which makes it a name the table must supply.
#define g_variant_type_checked_ (::quorvex::app::desktop::Fn().g_variant_type_checked_)
#undef g_variant_unref
#define g_variant_unref (::quorvex::app::desktop::Fn().g_variant_unref)
#undef gdk_pixbuf_get_bits_per_sample
#define gdk_pixbuf_get_bits_per_sample (::quorvex::app::desktop::Fn().gdk_pixbuf_get_bits_per_sample)
#undef gdk_pixbuf_get_colorspace
#define gdk_pixbuf_get_colorspace (::quorvex::app::desktop::Fn().gdk_pixbuf_get_colorspace)
#undef gdk_pixbuf_get_has_alpha
#define gdk_pixbuf_get_has_alpha (::quorvex::app::desktop::Fn().gdk_pixbuf_get_has_alpha)
#undef gdk_pixbuf_get_height
#define gdk_pixbuf_get_height (::quorvex::app::desktop::Fn().gdk_pixbuf_get_height)
#undef gdk_pixbuf_get_n_channels
#define gdk_pixbuf_get_n_channels (::quorvex::app::desktop::Fn().gdk_pixbuf_get_n_channels)
#undef gdk_pixbuf_get_rowstride
#define gdk_pixbuf_get_rowstride (::quorvex::app::desktop::Fn().gdk_pixbuf_get_rowstride)
#undef gdk_pixbuf_get_width
#define gdk_pixbuf_get_width (::quorvex::app::desktop::Fn().gdk_pixbuf_get_width)
#undef gdk_pixbuf_loader_close
#define gdk_pixbuf_loader_close (::quorvex::app::desktop::Fn().gdk_pixbuf_loader_close)
#undef gdk_pixbuf_loader_get_pixbuf
#define gdk_pixbuf_loader_get_pixbuf (::quorvex::app::desktop::Fn().gdk_pixbuf_loader_get_pixbuf)
#undef gdk_pixbuf_loader_new
#define gdk_pixbuf_loader_new (::quorvex::app::desktop::Fn().gdk_pixbuf_loader_new)
#undef gdk_pixbuf_loader_write
#define gdk_pixbuf_loader_write (::quorvex::app::desktop::Fn().gdk_pixbuf_loader_write)
#undef gdk_pixbuf_read_pixels
#define gdk_pixbuf_read_pixels (::quorvex::app::desktop::Fn().gdk_pixbuf_read_pixels)
#undef gdk_pixbuf_scale_simple
// Like every name above, this one is looked up in the loaded handles; if any one is missing,
// Load() fails instead of handing out a partly filled table.
#define gdk_pixbuf_scale_simple (::quorvex::app::desktop::Fn().gdk_pixbuf_scale_simple)
