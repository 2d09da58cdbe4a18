#include "display/portal/PortalSession.h"

#include "display/Display.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace display {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// How long the portal may take to answer a request that shows nothing, and one that shows the
// user the choice of monitors.
constexpr auto kAnswerDeadline = std::chrono::seconds(30);
constexpr auto kChoiceDeadline = std::chrono::minutes(10);

// The source types and cursor modes of the screen-cast interface.
constexpr guint32 kMonitor = 1;
constexpr guint32 kCursorHidden = 1;
constexpr guint32 kCursorEmbedded = 2;
// Keep the user's choice until the user revokes it.
constexpr guint32 kPersistUntilRevoked = 2;
// A request's response codes.
constexpr guint32 kCancelled = 1;

template <typename T, void (*Release)(T*)> struct Releaser {
  void operator()(T* p) const { Release(p); }
};
void UnrefObject(GObject* o) {
  g_object_unref(o);
}
using Variant = std::unique_ptr<GVariant, Releaser<GVariant, g_variant_unref>>;
using ErrorPtr = std::unique_ptr<GError, Releaser<GError, g_error_free>>;
using Context = std::unique_ptr<GMainContext, Releaser<GMainContext, g_main_context_unref>>;
using Object = std::unique_ptr<GObject, Releaser<GObject, UnrefObject>>;

// The portal's error as a user reads it: a missing portal or screen cast named for what it is
// (thrown as NoPortal).
[[noreturn]] void Fail(const std::string& what, GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    throw NoPortal("no desktop portal on the session bus (" + std::string(kPortal) +
                   " is not there: install xdg-desktop-portal and the portal of your desktop)");
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
    throw NoPortal(
        "the desktop portal offers no screen cast on this desktop (install the portal of your "
        "desktop: xdg-desktop-portal-gnome, -kde or -wlr)");
  g_dbus_error_strip_remote_error(error);
  throw Error(what + ": " + error->message);
}

// The last path element of the portal's objects for this connection: its unique name without
// the colon, dots as underscores.
std::string SenderPart(GDBusConnection* connection) {
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender[0] == ':')
    sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.')
      c = '_';
  return sender;
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string ReadToken() {
  const auto file = PortalSession::TokenFile();
  if (file.empty())
    return {};
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  return token;
}

// Keeps the token readable by its user alone (it lets a program record without asking), or
// forgets the old one when the desktop gave none. Failing to keep it only means asking again.
void KeepToken(const std::string& token) {
  const auto file = PortalSession::TokenFile();
  if (file.empty())
    return;
  std::error_code ignored;
  if (token.empty()) {
    std::filesystem::remove(file, ignored);
    return;
  }
  std::filesystem::create_directories(file.parent_path(), ignored);
  const auto temporary = file.string() + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  const std::string line = token + "\n";
  const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
  close(fd);
  if (!written || rename(temporary.c_str(), file.c_str()) != 0)
    std::filesystem::remove(temporary, ignored);
}

} // namespace

std::filesystem::path PortalSession::TokenFile() {
  std::filesystem::path state = Variable("XDG_STATE_HOME");
  if (state.empty() || state.is_relative()) {
    const std::string home = Variable("HOME");
    if (home.empty())
      return {};
    state = std::filesystem::path(home) / ".local" / "state";
  }
  return state / "qvr" / "portal-restore-token";
}

// The session bus, the portal's screen-cast session on it, and the signals that answer us. The
// signals arrive in a context of our own, which we run while waiting and at each check.
struct PortalSession::Bus {
  Context context{g_main_context_new()};
  Object connection;
  std::string sender;
  std::string session;
  guint closedSignal = 0;
  bool closed = false;
  int requests = 0;

  Bus() {
    // Without an address or the usual socket GLib would start a bus of its own for an X display,
    // which no portal is on.
    const std::string runtime = Variable("XDG_RUNTIME_DIR");
    if (Variable("DBUS_SESSION_BUS_ADDRESS").empty() &&
        (runtime.empty() || !std::filesystem::exists(runtime + "/bus")))
      throw NoPortal("no session bus to reach the desktop portal on (DBUS_SESSION_BUS_ADDRESS is "
                     "not set)");
    GError* raw = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!address)
      throw NoPortal("no session bus to reach the desktop portal on: " + std::string(raw->message));
    connection.reset(G_OBJECT(g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw)));
    g_free(address);
    error.reset(raw);
    if (!connection)
      throw NoPortal("cannot connect to the session bus: " + std::string(raw->message));
    sender = SenderPart(Connection());
  }

  ~Bus() {
    if (closedSignal)
      g_dbus_connection_signal_unsubscribe(Connection(), closedSignal);
    if (!session.empty() && !closed)
      Call(session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
           std::chrono::seconds(2), nullptr);
    g_dbus_connection_close_sync(Connection(), nullptr, nullptr);
  }

  GDBusConnection* Connection() const { return G_DBUS_CONNECTION(connection.get()); }

  // Calls a method of the portal; null and `error` set when it fails.
  Variant Call(const char* path, const char* interface, const char* method, GVariant* parameters,
               const GVariantType* reply, std::chrono::seconds deadline, GError** error) {
    return Variant(g_dbus_connection_call_sync(
        Connection(), kPortal, path, interface, method, parameters, reply, G_DBUS_CALL_FLAGS_NONE,
        int(std::chrono::milliseconds(deadline).count()), nullptr, error));
  }

  guint Subscribe(const char* interface, const char* signal, const std::string& path,
                  GDBusSignalCallback callback, void* data) {
    g_main_context_push_thread_default(context.get());
    const guint id = g_dbus_connection_signal_subscribe(
        Connection(), kPortal, interface, signal, path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        callback, data, nullptr);
    g_main_context_pop_thread_default(context.get());
    return id;
  }

  // Runs our context until `done`, the session's end or the deadline.
  template <typename Done> void RunUntil(Done done, std::chrono::seconds deadline) {
    bool late = false;
    GSource* timer = g_timeout_source_new_seconds(guint(deadline.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return gboolean(G_SOURCE_REMOVE);
        },
        &late, nullptr);
    g_source_attach(timer, context.get());
    while (!done() && !late && !closed)
      g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  struct Answer {
    bool arrived = false;
    guint32 code = 0;
    Variant results;
  };

  // A screen-cast method that answers with a Response signal on a request object: the options
  // get our handle token, and the call waits for the answer. Throws Error when the call fails or
  // the answer does not come in time.
  Variant Request(const char* method, const std::string& what, GVariantBuilder* options,
                  std::vector<GVariant*> leading, std::chrono::seconds deadline, guint32* code) {
    const std::string token = "qvr" + std::to_string(getpid()) + "_" + std::to_string(++requests);
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    leading.push_back(g_variant_builder_end(options));
    GVariant* parameters = g_variant_new_tuple(leading.data(), leading.size());

    Answer answer;
    auto onResponse = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
      auto* answer = static_cast<Answer*>(data);
      GVariant* results = nullptr;
      g_variant_get(parameters, "(u@a{sv})", &answer->code, &results);
      answer->results.reset(results);
      answer->arrived = true;
    };
    std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    guint subscription =
        Subscribe("org.freedesktop.portal.Request", "Response", path, onResponse, &answer);
    GError* raw = nullptr;
    Variant handle = Call(kPortalPath, kScreenCast, method, parameters, G_VARIANT_TYPE("(o)"),
                          kAnswerDeadline, &raw);
    ErrorPtr error(raw);
    if (!handle) {
      g_dbus_connection_signal_unsubscribe(Connection(), subscription);
      Fail(what, raw);
    }
    const gchar* returned = nullptr;
    g_variant_get(handle.get(), "(&o)", &returned);
    if (path != returned) {
      // A portal older than handle tokens names its own request object.
      g_dbus_connection_signal_unsubscribe(Connection(), subscription);
      path = returned;
      subscription =
          Subscribe("org.freedesktop.portal.Request", "Response", path, onResponse, &answer);
    }
    RunUntil([&] { return answer.arrived; }, deadline);
    g_dbus_connection_signal_unsubscribe(Connection(), subscription);
    if (!answer.arrived) {
      Call(path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
           std::chrono::seconds(2), nullptr);
      if (closed)
        throw Error(what + ": the desktop ended the screen cast");
      throw Error(what + ": the desktop portal gave no answer within " +
                  std::to_string(deadline.count()) + " s");
    }
    *code = answer.code;
    return std::move(answer.results);
  }

  // The screen-cast interface's property, or `fallback` when the portal does not have it.
  guint32 Property(const char* name, guint32 fallback) {
    GError* raw = nullptr;
    Variant value = Call(kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                         kAnswerDeadline, &raw);
    ErrorPtr error(raw);
    if (!value) {
      if (g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY))
        return fallback;
      Fail("cannot ask the desktop portal for a screen cast", raw);
    }
    GVariant* inner = nullptr;
    g_variant_get(value.get(), "(v)", &inner);
    Variant held(inner);
    return g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner)
                                                              : fallback;
  }
};

PortalSession::PortalSession(bool cursor) : bus_(std::make_unique<Bus>()) {
  Bus& bus = *bus_;
  const guint32 version = bus.Property("version", 1);
  const guint32 sources = bus.Property("AvailableSourceTypes", kMonitor);
  const guint32 cursorModes = bus.Property("AvailableCursorModes", kCursorHidden);
  if (!(sources & kMonitor))
    throw Error("the desktop portal shares no monitors, only windows: cannot record the screen");

  guint32 code = 0;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  const std::string sessionToken = "qvr" + std::to_string(getpid());
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(sessionToken.c_str()));
  Variant created = bus.Request("CreateSession", "cannot start a screen cast", &options, {},
                                kAnswerDeadline, &code);
  const gchar* session = nullptr;
  if (code != 0 || !g_variant_lookup(created.get(), "session_handle", "&s", &session))
    throw Error("the desktop portal refused to start a screen cast (code " + std::to_string(code) +
                ")");
  bus.session = session;
  bus.closedSignal = bus.Subscribe(
      "org.freedesktop.portal.Session", "Closed", bus.session,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer data) { static_cast<Bus*>(data)->closed = true; },
      &bus);

  // Embedded when the pointer is wanted and the desktop can draw it; hidden otherwise where it can.
  guint32 cursorMode = 0;
  if (cursor && (cursorModes & kCursorEmbedded))
    cursorMode = kCursorEmbedded;
  else if (cursorModes & kCursorHidden)
    cursorMode = kCursorHidden;

  const bool persist = version >= 4;
  std::string token = persist ? ReadToken() : std::string();
  for (;;) {
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kMonitor));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    if (cursorMode)
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursorMode));
    if (persist)
      g_variant_builder_add(&options, "{sv}", "persist_mode",
                            g_variant_new_uint32(kPersistUntilRevoked));
    if (!token.empty())
      g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
    try {
      bus.Request("SelectSources", "cannot choose what to share", &options,
                  {g_variant_new_object_path(session)}, kAnswerDeadline, &code);
    } catch (const Error&) {
      if (token.empty())
        throw;
      // A token the portal refuses outright (not one of its own): forget it and ask the user.
      KeepToken({});
      token.clear();
      continue;
    }
    if (code == kCancelled)
      throw Error("the screen cast was refused: the monitors to share were not chosen");
    if (code != 0)
      throw Error("the desktop portal could not offer the monitors to share (code " +
                  std::to_string(code) + ")");

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    Variant started = bus.Request("Start", "cannot start the screen cast", &options,
                                  {g_variant_new_object_path(session), g_variant_new_string("")},
                                  kChoiceDeadline, &code);
    if (code != 0 && !token.empty() && code != kCancelled) {
      // The desktop no longer knows the choice kept: forget it and ask the user.
      KeepToken({});
      token.clear();
      continue;
    }
    if (code == kCancelled)
      throw Error("the screen cast was refused: the user cancelled the desktop's dialog");
    if (code != 0)
      throw Error("the desktop portal could not start the screen cast (code " +
                  std::to_string(code) + ")");

    GVariant* list = g_variant_lookup_value(started.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    Variant held(list);
    if (list) {
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      guint32 node = 0;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
        Variant props(properties);
        PortalStream stream{node, {0, 0, 0, 0}};
        gint32 x = 0, y = 0, w = 0, h = 0;
        g_variant_lookup(properties, "position", "(ii)", &x, &y);
        if (g_variant_lookup(properties, "size", "(ii)", &w, &h) && w > 0 && h > 0)
          stream.place = TRect{x, y, x + w, y + h};
        streams_.push_back(stream);
      }
    }
    if (streams_.empty())
      throw Error("the desktop portal started a screen cast of no monitor");
    if (persist) {
      const gchar* kept = nullptr;
      KeepToken(g_variant_lookup(started.get(), "restore_token", "&s", &kept) ? kept : "");
    }
    return;
  }
}

PortalSession::~PortalSession() = default;

int PortalSession::OpenPipeWireRemote() {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* raw = nullptr;
  GError* rawError = nullptr;
  Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus_->Connection(), kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", bus_->session.c_str(), &options), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &raw, nullptr, &rawError));
  ErrorPtr error(rawError);
  Object fds(G_OBJECT(raw));
  if (!reply)
    Fail("cannot reach the screen cast's PipeWire streams", rawError);
  gint32 index = 0;
  g_variant_get(reply.get(), "(h)", &index);
  const int fd = raw ? g_unix_fd_list_get(raw, index, &rawError) : -1;
  error.reset(rawError);
  if (fd < 0)
    throw Error("the desktop portal gave no PipeWire connection for the screen cast");
  return fd;
}

bool PortalSession::Closed() {
  while (g_main_context_iteration(bus_->context.get(), FALSE)) {
  }
  return bus_->closed;
}

} // namespace display
