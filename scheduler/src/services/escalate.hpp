#pragma once

// Escalation: the root lead puts one to four questions or notices to the
// user as one batch. Each question is stored as a "platform" event on the
// lead's session (the console shows it with its choices). A blocking batch
// also moves the lead's session, and the execution, to "input-required", so
// the work waits for the user's answer; the answer arrives later as an
// ordinary message to the session, which moves both back to "working".
//
// A batch is not atomic: each question is stored (and announced) on its own,
// and a failure keeps what was stored before it. Status moves are
// conditional: the session moves only from the status it had when the call
// was authenticated, so a session ended meanwhile (a cancel racing the call)
// stays ended, and then the execution is left alone too; the execution moves
// only from "working".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/broadcast.hpp"
#include "db/pool.hpp"
#include "services/tool_error.hpp"
#include "support/session_role.hpp"

namespace scheduler::services::escalate {

struct Caller {
  std::string_view session_id;
  std::string_view execution_id;
  std::string_view status;  // as read when the call was authenticated
  SessionRole role = SessionRole::RootLead;
};

struct Question {
  std::string question;
  std::optional<std::string> context;
  std::optional<nlohmann::json> options;  // copied into the event unchanged
};

struct Batch {
  std::vector<Question> questions;
  bool blocking = true;
};

struct Escalated {
  std::string batch_id;                    // a fresh UUID v4
  std::vector<std::int64_t> question_ids;  // the platform events, in question order
};

// The escalation data of one question: batch_id, batch_index, batch_size,
// context (when given), importance, options (when given), question, type.
nlohmann::json escalation_data(const Question& question, std::string_view batch_id, std::size_t index,
                               std::size_t size, bool blocking);

// Stores the batch. Failures: storage errors by their display text, and
// "execution row missing — data integrity issue" when a blocking batch finds
// no execution to move.
boost::asio::awaitable<ToolResult<Escalated>> escalate(const db::DbPool& db, const app::EventSender& events,
                                                       const Caller& caller, Batch batch);

}  // namespace scheduler::services::escalate
