// libgobject-2.0, opened when the screen-cast portal is first tried rather than linked:
// the functions that the portal backend calls, each under its own name and signature, forwarded
// through a table that the library fills.
#include "win32/SharedLibrary.h"

#include <cstddef>
#include <cstdint>
#include <glib-object.h>

namespace {

#define QVR_GOBJECT_FUNCTIONS(X)                                                                   \
  X(void, g_object_unref, (gpointer object), (object))                                             \
  X(GTypeInstance*, g_type_check_instance_cast, (GTypeInstance * instance, GType type),            \
    (instance, type))

struct Libgobject {
  win32::SharedLibrary library{"libgobject-2.0.so.0",
                               "the screen-cast portal needs GLib's libgobject"};
  QVR_GOBJECT_FUNCTIONS(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libgobject& Loaded() {
  static const Libgobject table;
  return table;
}

} // namespace

QVR_GOBJECT_FUNCTIONS(QVR_LIBRARY_FORWARD)
