// libgio-2.0, opened when the screen-cast portal is first tried rather than linked:
// the functions that the portal backend calls, each under its own name and signature, forwarded
// through a table that the library fills.
#include "win32/SharedLibrary.h"

#include <cstddef>
#include <cstdint>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace {

// Each entry holds a return type, a function name, the parameter list and the argument names; the
// parentheses keep the commas of a list inside one macro argument. The list is expanded twice, for
// the table's members and for the forwarding functions, so a function is added or dropped in this
// one place. Keep the names in the order of the parameters: in g_dbus_connection_call_sync four
// neighbours are const gchar*, so two of them swapped would still compile.
// g_dbus_connection_get_type and g_dbus_error_quark are here because GIO's macros
// G_DBUS_CONNECTION and G_DBUS_ERROR call them.
#define QVR_GIO_FUNCTIONS(X)                                                                       \
  X(gchar*, g_dbus_address_get_for_bus_sync,                                                       \
    (GBusType bus, GCancellable * cancellable, GError * *error), (bus, cancellable, error))        \
  X(GVariant*, g_dbus_connection_call_sync,                                                        \
    (GDBusConnection * connection, const gchar* name, const gchar* path, const gchar* interface,   \
     const gchar* method, GVariant* parameters, const GVariantType* replyType,                     \
     GDBusCallFlags flags, gint timeout, GCancellable* cancellable, GError** error),               \
    (connection, name, path, interface, method, parameters, replyType, flags, timeout,             \
     cancellable, error))                                                                          \
  X(GVariant*, g_dbus_connection_call_with_unix_fd_list_sync,                                      \
    (GDBusConnection * connection, const gchar* name, const gchar* path, const gchar* interface,   \
     const gchar* method, GVariant* parameters, const GVariantType* replyType,                     \
     GDBusCallFlags flags, gint timeout, GUnixFDList* fds, GUnixFDList** outFds,                   \
     GCancellable* cancellable, GError** error),                                                   \
    (connection, name, path, interface, method, parameters, replyType, flags, timeout, fds,        \
     outFds, cancellable, error))                                                                  \
  X(gboolean, g_dbus_connection_close_sync,                                                        \
    (GDBusConnection * connection, GCancellable * cancellable, GError * *error),                   \
    (connection, cancellable, error))                                                              \
  X(GType, g_dbus_connection_get_type, (), ())                                                     \
  X(const gchar*, g_dbus_connection_get_unique_name, (GDBusConnection * connection), (connection)) \
  X(GDBusConnection*, g_dbus_connection_new_for_address_sync,                                      \
    (const gchar* address, GDBusConnectionFlags flags, GDBusAuthObserver* observer,                \
     GCancellable* cancellable, GError** error),                                                   \
    (address, flags, observer, cancellable, error))                                                \
  X(guint, g_dbus_connection_signal_subscribe,                                                     \
    (GDBusConnection * connection, const gchar* sender, const gchar* interface,                    \
     const gchar* member, const gchar* path, const gchar* arg0, GDBusSignalFlags flags,            \
     GDBusSignalCallback callback, gpointer data, GDestroyNotify freeData),                        \
    (connection, sender, interface, member, path, arg0, flags, callback, data, freeData))          \
  X(void, g_dbus_connection_signal_unsubscribe,                                                    \
    (GDBusConnection * connection, guint subscription), (connection, subscription))                \
  X(GQuark, g_dbus_error_quark, (), ())                                                            \
  X(gboolean, g_dbus_error_strip_remote_error, (GError * error), (error))                          \
  X(gint, g_unix_fd_list_get, (GUnixFDList * list, gint index, GError * *error),                   \
    (list, index, error))

// The table behind the forwarded functions. Members are initialized in the order they are
// declared, so `library` has to stay first: it is constructed before the members that the list
// adds below it, and destroyed after them.
struct Libgio {
  win32::SharedLibrary library{"libgio-2.0.so.0", "the screen-cast portal needs GLib's libgio"};
  // One member for each entry of the list.
  QVR_GIO_FUNCTIONS(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libgio& Loaded() {
  // The language lets one thread at a time initialize a local static: threads that make their
  // first calls together wait here for one table.
  static const Libgio table;
  // The reference holds until static objects are destroyed at exit.
  return table;
}

} // namespace

// Outside the unnamed namespace on purpose: the callers in other files were compiled against the
// declarations in gio.h, and a function inside it would have internal linkage and leave their
// calls unresolved, as libgio itself is not linked.
QVR_GIO_FUNCTIONS(QVR_LIBRARY_FORWARD)
