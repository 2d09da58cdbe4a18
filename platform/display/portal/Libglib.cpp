// libglib-2.0, opened when the screen-cast portal is first tried rather than linked:
// the functions that the portal backend calls, each under its own name and signature, forwarded
// through a table that the library fills.
#include "win32/SharedLibrary.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <glib.h>

namespace {

#define QVR_GLIB_FUNCTIONS(X)                                                                      \
  X(void, g_error_free, (GError * error), (error))                                                 \
  X(gboolean, g_error_matches, (const GError* error, GQuark domain, gint code),                    \
    (error, domain, code))                                                                         \
  X(void, g_free, (gpointer memory), (memory))                                                     \
  X(gboolean, g_main_context_iteration, (GMainContext * context, gboolean mayBlock),               \
    (context, mayBlock))                                                                           \
  X(GMainContext*, g_main_context_new, (), ())                                                     \
  X(void, g_main_context_pop_thread_default, (GMainContext * context), (context))                  \
  X(void, g_main_context_push_thread_default, (GMainContext * context), (context))                 \
  X(void, g_main_context_unref, (GMainContext * context), (context))                               \
  X(guint, g_source_attach, (GSource * source, GMainContext * context), (source, context))         \
  X(void, g_source_destroy, (GSource * source), (source))                                          \
  X(void, g_source_set_callback,                                                                   \
    (GSource * source, GSourceFunc callback, gpointer data, GDestroyNotify notify),                \
    (source, callback, data, notify))                                                              \
  X(void, g_source_unref, (GSource * source), (source))                                            \
  X(GSource*, g_timeout_source_new_seconds, (guint seconds), (seconds))                            \
  X(GVariant*, g_variant_builder_end, (GVariantBuilder * builder), (builder))                      \
  X(void, g_variant_builder_init, (GVariantBuilder * builder, const GVariantType* type),           \
    (builder, type))                                                                               \
  X(guint32, g_variant_get_uint32, (GVariant * value), (value))                                    \
  X(gboolean, g_variant_is_of_type, (GVariant * value, const GVariantType* type), (value, type))   \
  X(gsize, g_variant_iter_init, (GVariantIter * iter, GVariant * value), (iter, value))            \
  X(GVariant*, g_variant_lookup_value,                                                             \
    (GVariant * dictionary, const gchar* key, const GVariantType* type), (dictionary, key, type))  \
  X(GVariant*, g_variant_new_boolean, (gboolean value), (value))                                   \
  X(GVariant*, g_variant_new_object_path, (const gchar* path), (path))                             \
  X(GVariant*, g_variant_new_string, (const gchar* text), (text))                                  \
  X(GVariant*, g_variant_new_tuple, (GVariant* const* children, gsize count), (children, count))   \
  X(GVariant*, g_variant_new_uint32, (guint32 value), (value))                                     \
  X(const GVariantType*, g_variant_type_checked_, (const gchar* type), (type))                     \
  X(void, g_variant_unref, (GVariant * value), (value))

// Called by the variadic functions below, which are not forwarded as they are.
#define QVR_GLIB_CALLED(X)                                                                         \
  X(GVariant*, g_variant_new_va, (const gchar* format, const gchar** end, va_list* arguments),     \
    (format, end, arguments))                                                                      \
  X(void, g_variant_get_va,                                                                        \
    (GVariant * value, const gchar* format, const gchar** end, va_list* arguments),                \
    (value, format, end, arguments))                                                               \
  X(void, g_variant_builder_add_value, (GVariantBuilder * builder, GVariant * value),              \
    (builder, value))                                                                              \
  X(GVariant*, g_variant_iter_next_value, (GVariantIter * iter), (iter))                           \
  X(gboolean, g_variant_check_format_string,                                                       \
    (GVariant * value, const gchar* format, gboolean copyOnly), (value, format, copyOnly))

struct Libglib {
  win32::SharedLibrary library{"libglib-2.0.so.0", "the screen-cast portal needs GLib"};
  QVR_GLIB_FUNCTIONS(QVR_LIBRARY_MEMBER)
  QVR_GLIB_CALLED(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libglib& Loaded() {
  static const Libglib table;
  return table;
}

} // namespace

QVR_GLIB_FUNCTIONS(QVR_LIBRARY_FORWARD)

// The variadic functions, which cannot be forwarded as they are: each does what GLib's own does,
// through the functions that take their arguments as a va_list or a value.
extern "C" __attribute__((visibility("hidden"))) GVariant* g_variant_new(const gchar* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  GVariant* value = Loaded().g_variant_new_va(format, nullptr, &arguments);
  va_end(arguments);
  return value;
}

extern "C" __attribute__((visibility("hidden"))) void g_variant_get(GVariant* value,
                                                                    const gchar* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Loaded().g_variant_get_va(value, format, nullptr, &arguments);
  va_end(arguments);
}

extern "C" __attribute__((visibility("hidden"))) void
g_variant_builder_add(GVariantBuilder* builder, const gchar* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  GVariant* value = Loaded().g_variant_new_va(format, nullptr, &arguments);
  va_end(arguments);
  Loaded().g_variant_builder_add_value(builder, value);
}

// The value's strings (for "&s") stay valid after the child is released: the dictionary or the
// iterated container holds its data.
extern "C" __attribute__((visibility("hidden"))) gboolean
g_variant_lookup(GVariant* dictionary, const gchar* key, const gchar* format, ...) {
  const Libglib& glib = Loaded();
  GVariant* value = glib.g_variant_lookup_value(dictionary, key, nullptr);
  if (!value)
    return FALSE;
  // A value of another type than the format's is as good as none.
  if (!glib.g_variant_check_format_string(value, format, FALSE)) {
    glib.g_variant_unref(value);
    return FALSE;
  }
  va_list arguments;
  va_start(arguments, format);
  glib.g_variant_get_va(value, format, nullptr, &arguments);
  va_end(arguments);
  glib.g_variant_unref(value);
  return TRUE;
}

extern "C" __attribute__((visibility("hidden"))) gboolean
g_variant_iter_next(GVariantIter* iter, const gchar* format, ...) {
  const Libglib& glib = Loaded();
  GVariant* value = glib.g_variant_iter_next_value(iter);
  if (!value)
    return FALSE;
  va_list arguments;
  va_start(arguments, format);
  glib.g_variant_get_va(value, format, nullptr, &arguments);
  va_end(arguments);
  glib.g_variant_unref(value);
  return TRUE;
}
