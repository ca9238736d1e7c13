/*
 * Writes the worker-sync records as JSON text by appending to a string piece by piece, and reads
 * the server's sync replies back from parsed nlohmann JSON. The writers build each object by hand
 * and use nlohmann only to escape strings and dump payload values, so members come out in the
 * order the code appends them. append_key chooses whether to write a comma from the last character
 * written, so each object must be opened with '{' before its first key. The readers check fields
 * one at a time and return the first problem as text instead of throwing.
 */
#include "common/worker_protocol.hpp"

#include <type_traits>
#include <utility>

namespace scheduler::common::worker_protocol {

namespace {

using nlohmann::json;

void append_value(std::string& out, const json& value) {
  // Indent -1 gives compact text, and the replace handler writes invalid UTF-8 as replacement
  // characters instead of throwing. ensure_ascii is false, so other characters go out as raw
  // UTF-8.
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_text(std::string& out, std::string_view text) { append_value(out, json(text)); }

// Appends `"key":` preceded by a comma unless it opens the object.
void append_key(std::string& out, std::string_view key) {
  // Right after '{' no comma is needed; after any member value one is. The string is never empty
  // here, because every caller has opened an object first.
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;  // keys are our own ASCII literals
  out += "\":";
}

void append_text_member(std::string& out, std::string_view key, std::string_view text) {
  append_key(out, key);
  append_text(out, text);
}

void append_optional_text_member(std::string& out, std::string_view key, const std::optional<std::string>& text) {
  if (text) append_text_member(out, key, *text);
}

void append_optional_ids_member(std::string& out, std::string_view key,
                                const std::optional<std::vector<std::int64_t>>& ids) {
  // An absent list is left out, while a present empty one is written as "taskIds":[].
  if (!ids) return;
  append_key(out, key);
  out += '[';
  // Ids {4, 7} come out as [4,7].
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string((*ids)[i]);
  }
  out += ']';
}

void append_state(std::string& out, const SessionState& state) {
  out += '{';
  append_text_member(out, "sessionId", state.session_id);
  append_text_member(out, "status", state.status);
  append_optional_text_member(out, "agentSessionId", state.agent_session_id);
  append_optional_ids_member(out, "taskIds", state.task_ids);
  out += '}';
}

void append_result(std::string& out, const SessionResult& result) {
  out += '{';
  append_text_member(out, "sessionId", result.session_id);
  append_optional_text_member(out, "agentSessionId", result.agent_session_id);
  append_key(out, "turnMessages");
  out += '[';
  // The array is written even when there are no messages. Each item is msgSeq then payload, e.g.
  // {"msgSeq":3,"payload":{...}}.
  bool first = true;
  for (const TurnMessagePayload& message : result.turn_messages) {
    if (!first) out += ',';
    first = false;
    out += "{\"msgSeq\":";
    out += std::to_string(message.msg_seq);
    out += ",\"payload\":";
    append_value(out, message.payload);
    out += '}';
  }
  out += ']';
  append_optional_text_member(out, "error", result.error);
  append_optional_text_member(out, "errorKind", result.error_kind);
  append_optional_text_member(out, "stderr", result.stderr_text);
  // hasPendingTurn is always written, unlike the text members, which are left out when absent.
  append_key(out, "hasPendingTurn");
  out += result.has_pending_turn ? "true" : "false";
  append_optional_ids_member(out, "taskIds", result.task_ids);
  out += '}';
}

void append_task(std::string& out, const WorkerTask& task) {
  out += '{';
  append_text_member(out, "executionId", task.execution_id);
  append_text_member(out, "sessionId", task.session_id);
  append_key(out, "taskPayload");
  append_value(out, task.task_payload);
  // The task id is written as a bare number, and only when present.
  if (task.task_id) {
    append_key(out, "taskId");
    out += std::to_string(*task.task_id);
  }
  out += '}';
}

std::expected<std::string, std::string> text_member(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!found->is_string()) return std::unexpected("field `" + std::string(key) + "` is not a string");
  return found->get<std::string>();
}

}  // namespace

std::string_view type_word(const WorkerSyncResponse& response) {
  return std::visit(
      [](const auto& variant) -> std::string_view {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, NoAction>) return "no_action";
        if constexpr (std::is_same_v<T, SessionAssigned>) return "session_assigned";
        if constexpr (std::is_same_v<T, PromptDelivery>) return "prompt_delivery";
        if constexpr (std::is_same_v<T, TaskAvailable>) return "task_available";
        if constexpr (std::is_same_v<T, SessionComplete>) return "session_complete";
        if constexpr (std::is_same_v<T, Command>) return "command";
      },
      response);
}

std::string to_json_text(const WorkerSyncRequest& request) {
  // Each member is appended only when present, so an idle worker without an id sends "{}".
  std::string out = "{";
  if (request.session_state) {
    append_key(out, "sessionState");
    append_state(out, *request.session_state);
  }
  if (request.session_result) {
    append_key(out, "sessionResult");
    append_result(out, *request.session_result);
  }
  append_optional_text_member(out, "workerId", request.worker_id);
  out += '}';
  return out;
}

std::string to_json_text(const WorkerMessageRequest& request) {
  std::string out = "{";
  append_text_member(out, "sessionId", request.session_id);
  append_text_member(out, "executionId", request.execution_id);
  append_key(out, "msgSeq");
  out += std::to_string(request.msg_seq);
  append_key(out, "payload");
  append_value(out, request.payload);
  append_key(out, "ephemeral");
  out += request.ephemeral ? "true" : "false";
  append_optional_text_member(out, "workerId", request.worker_id);
  out += '}';
  return out;
}

std::string to_json_text(const WorkerTask& task) {
  std::string out;
  append_task(out, task);
  return out;
}

std::string to_json_text(const WorkerSyncResponse& response) {
  // "type" comes first, so a variant's members always follow a key. NoAction adds nothing and
  // gives {"type":"no_action"}.
  std::string out = "{\"type\":";
  append_text(out, type_word(response));
  std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, SessionAssigned> || std::is_same_v<T, PromptDelivery>) {
          append_text_member(out, "sessionId", variant.session_id);
          append_key(out, "task");
          append_task(out, variant.task);
        } else if constexpr (std::is_same_v<T, TaskAvailable> || std::is_same_v<T, SessionComplete>) {
          append_text_member(out, "sessionId", variant.session_id);
        } else if constexpr (std::is_same_v<T, Command>) {
          append_text_member(out, "command", variant.command);
        }
      },
      response);
  out += '}';
  return out;
}

std::expected<WorkerTask, std::string> read_worker_task(const json& value) {
  if (!value.is_object()) return std::unexpected("task is not an object");
  auto execution_id = text_member(value, "executionId");
  if (!execution_id) return std::unexpected(std::move(execution_id.error()));
  auto session_id = text_member(value, "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto payload = value.find("taskPayload");
  if (payload == value.end()) return std::unexpected("missing field `taskPayload`");
  // The payload is copied as whatever JSON value it is, with no type check. Only the two ids must
  // be strings.
  WorkerTask task{std::move(*execution_id), std::move(*session_id), *payload, std::nullopt};
  // A task id that is not a whole number is not one the server gave: the
  // task is taken without it.
  if (auto id = value.find("taskId"); id != value.end() && id->is_number_integer()) {
    task.task_id = id->get<std::int64_t>();
  }
  return task;
}

std::expected<WorkerSyncResponse, std::string> read_sync_response(const json& value) {
  if (!value.is_object()) return std::unexpected("sync reply is not an object");
  auto type = text_member(value, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  // no_action and command are settled before sessionId is read, since neither carries one.
  if (*type == "no_action") return NoAction{};
  if (*type == "command") {
    auto command = text_member(value, "command");
    if (!command) return std::unexpected(std::move(command.error()));
    return Command{std::move(*command)};
  }
  const bool with_task = *type == "session_assigned" || *type == "prompt_delivery";
  // An unknown type is rejected before sessionId is looked up, so the error names the type rather
  // than a missing field.
  if (!with_task && *type != "task_available" && *type != "session_complete") {
    return std::unexpected("unknown sync reply type `" + *type + "`");
  }
  auto session_id = text_member(value, "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  if (*type == "task_available") return TaskAvailable{std::move(*session_id)};
  if (*type == "session_complete") return SessionComplete{std::move(*session_id)};
  // Only session_assigned and prompt_delivery get this far. The nested task goes through
  // read_worker_task, and its error is passed up unchanged.
  auto task_member = value.find("task");
  if (task_member == value.end()) return std::unexpected("missing field `task`");
  auto task = read_worker_task(*task_member);
  if (!task) return std::unexpected(std::move(task.error()));
  if (*type == "session_assigned") return SessionAssigned{std::move(*session_id), std::move(*task)};
  return PromptDelivery{std::move(*session_id), std::move(*task)};
}

std::expected<WorkerSyncResponse, std::string> read_sync_response_text(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value instead of a thrown parse
  // error, and that is turned into an error string here.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected("sync reply is not JSON");
  return read_sync_response(value);
}

}  // namespace scheduler::common::worker_protocol
