/*
 * Asks the session bus whether a media player is playing. Open must succeed first; AnyPlaying then
 * lists the bus names, keeps the players and queries them one after another until one is playing.
 * Requests go through Call, which blocks for the reply, and the function that asked releases that
 * reply. Only the connection lives on between calls.
 */
#include "runtime/platform/media_sessions.h"

#include <dbus/dbus.h>

#include <cstring>
#include <vector>

namespace HostMedia {
namespace {

// Applies to each request separately: with three players, AnyPlaying can take 400 ms, one request
// for the list and three for the states.
constexpr int kCallTimeoutMs = 100;
// The final dot is part of the match; comparisons use sizeof minus 1 to leave out the terminator.
constexpr const char kPlayerPrefix[] = "org.mpris.MediaPlayer2.";

// Sends `call` and waits for its reply; null on any failure.
DBusMessage* Call(DBusConnection* connection, DBusMessage* call) {
  // Callers may pass the result of a message constructor unchecked, as it is null when memory runs
  // out.
  if (!call) return nullptr;
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, kCallTimeoutMs, &error);
  // Call consumes the caller's reference, so callers must not release the message afterwards. An
  // error reply also ends up as null here.
  dbus_message_unref(call);
  dbus_error_free(&error);
  return reply;
}

std::vector<std::string> PlayerNames(DBusConnection* connection) {
  std::vector<std::string> names;
  DBusMessage* reply = Call(connection, dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                     "org.freedesktop.DBus", "ListNames"));
  if (!reply) return names;
  DBusMessageIter it, array;
  if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&it, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
      const char* name = nullptr;
      dbus_message_iter_get_basic(&array, &name);
      // The text belongs to the reply, so it is copied into the vector before the reply is
      // released.
      if (name && std::strncmp(name, kPlayerPrefix, sizeof kPlayerPrefix - 1) == 0) names.emplace_back(name);
      dbus_message_iter_next(&array);
    }
  }
  dbus_message_unref(reply);
  return names;
}

bool IsPlaying(DBusConnection* connection, const std::string& name) {
  DBusMessage* call = dbus_message_new_method_call(name.c_str(), "/org/mpris/MediaPlayer2",
                                                   "org.freedesktop.DBus.Properties", "Get");
  if (!call) return false;
  // Appending a string takes the address of a char pointer, hence the named variables.
  const char* interface = "org.mpris.MediaPlayer2.Player";
  const char* property = "PlaybackStatus";
  if (!dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                DBUS_TYPE_INVALID)) {
    dbus_message_unref(call);
    return false;
  }
  DBusMessage* reply = Call(connection, call);
  if (!reply) return false;
  bool playing = false;
  DBusMessageIter it, variant;
  // Properties.Get wraps its value in a variant, which must be entered before the string can be
  // read.
  if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&it, &variant);
    if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
      const char* status = nullptr;
      dbus_message_iter_get_basic(&variant, &status);
      // Compared before the unref below, because status points into the reply.
      playing = status && std::strcmp(status, "Playing") == 0;
    }
  }
  dbus_message_unref(reply);
  return playing;
}

}  // namespace

Sessions::~Sessions() {
  if (!connection_) return;
  // A private connection must be closed explicitly before its last reference is dropped.
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
}

bool Sessions::Open(std::string& message) {
  // Makes libdbus set up its locking before the connection is used; repeated calls are harmless.
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  // A private connection: closing it never disturbs another user of the bus in this process.
  connection_ = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (!connection_) {
    message = dbus_error_is_set(&error) && error.message ? error.message : "";
    dbus_error_free(&error);
    return false;
  }
  // By default libdbus ends the process when a bus connection drops; losing the session bus must
  // not do that here.
  dbus_connection_set_exit_on_disconnect(connection_, false);
  dbus_error_free(&error);
  return true;
}

bool Sessions::AnyPlaying() {
  // Covers a connection never opened, one that failed to open and one lost since.
  if (!connection_ || !dbus_connection_get_is_connected(connection_)) return false;
  for (const std::string& name : PlayerNames(connection_))
    if (IsPlaying(connection_, name)) return true;
  return false;
}

}  // namespace HostMedia
