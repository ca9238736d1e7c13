/*
 * Builds an agent session's system prompt and pulls the text out of stored message payloads.
 * identity_for_session gathers the session's role from role_of, its own and its parent's
 * hierarchical names and its display slug, stopping at the first failed lookup.
 * system_prompt_for_session then reads the briefing texts once and passes everything to
 * build_system_prompt, which renders the environment block and appends the agent's prompt; neither
 * of those two steps touches the database. last_message_text works on its own and shares no state
 * with the prompt builders.
 */
#include "services/prompt.hpp"

#include <fmt/format.h>

#include "db/sessions_names.hpp"
#include "services/names.hpp"

namespace scheduler::prompt {

std::string_view role_word(SessionRole role) {
  switch (role) {
    case SessionRole::RootLead: return "root lead";
    case SessionRole::SubLead: return "sub-lead";
    case SessionRole::Leaf: return "leaf";
  }
  // A value the switch does not match, such as one cast from an out-of-range integer, falls
  // through to "leaf".
  return "leaf";
}

// The hierarchical name fills both the bold heading and the "Hierarchical name" line, so it is
// passed to the format twice. A SubLead gets Delegation and REST API but no Escalate, and a Leaf
// gets only REST API.
std::string render_environment(const AgentIdentity& identity, std::string_view delegation,
                               std::string_view escalate, std::string_view rest_api) {
  // The two trailing spaces are markdown line breaks.
  std::string block = fmt::format(
      "# Loomwright Environment\nYou are **{}** (config: `{}`), role: {}.\nYour slug: `{}`  \n"
      "Hierarchical name: `{}`  \nParent: {}",
      identity.hierarchical_name, identity.agent_name, role_word(identity.role), identity.slug,
      identity.hierarchical_name, identity.parent);
  // Only the two lead roles get delegation instructions. Escalation below is for the root lead
  // alone, since it answers to the user.
  const bool may_delegate = identity.role == SessionRole::RootLead || identity.role == SessionRole::SubLead;
  if (may_delegate) {
    block += "\n\n## Delegation\n";
    block += delegation;
  }
  if (identity.role == SessionRole::RootLead) {
    block += "\n\n## Escalate\n";
    block += escalate;
  }
  block += "\n\n## REST API\n";
  block += rest_api;
  return block;
}

std::string append_agent_prompt(std::string_view environment, std::string_view agent_prompt) {
  if (agent_prompt.empty()) return std::string(environment);
  std::string prompt;
  // The 6 is the length of the separator "\n---\n\n" (newline, three dashes, two newlines), so the
  // reserve covers the whole result in one allocation.
  prompt.reserve(environment.size() + 6 + agent_prompt.size());
  prompt.append(environment).append("\n---\n\n").append(agent_prompt);
  return prompt;
}

std::string build_system_prompt(const AgentIdentity& identity, const services::briefing::Texts& texts,
                                std::string_view agent_prompt) {
  return append_agent_prompt(render_environment(identity, texts.delegation, texts.escalate, texts.rest_api),
                             agent_prompt);
}

Result<SessionRole> role_of(db::Conn& c, const db::Session& session, std::int64_t max_depth) {
  // A session without a parent is the root lead whatever max_depth is, and no depth query runs.
  if (!session.parent_session_id) return SessionRole::RootLead;
  auto depth = db::sessions::compute_depth(c, session.id, session.execution_id);
  if (!depth) return fail(std::move(depth.error()));
  // The first argument is true because this line is reached only for a session that has a parent.
  return session_role(true, *depth, max_depth);
}

Result<AgentIdentity> identity_for_session(db::Conn& c, const db::Session& session, std::string agent_name,
                                           std::int64_t max_depth) {
  auto role = role_of(c, session, max_depth);
  if (!role) return fail(std::move(role.error()));
  auto name = services::messaging::hierarchical_name(c, session.id);
  if (!name) return fail(std::move(name.error()));
  // A root's parent is shown as "user". For a child, a failed lookup of the parent's name fails
  // the whole identity.
  std::string parent = "user";
  if (session.parent_session_id) {
    auto parent_name = services::messaging::hierarchical_name(c, *session.parent_session_id);
    if (!parent_name) return fail(std::move(parent_name.error()));
    parent = std::move(*parent_name);
  }
  AgentIdentity identity;
  identity.slug = services::messaging::display_slug(session);
  identity.hierarchical_name = std::move(*name);
  identity.agent_name = std::move(agent_name);
  identity.parent = std::move(parent);
  identity.role = *role;
  return identity;
}

Result<std::string> system_prompt_for_session(db::Conn& c, const db::Session& session, std::string agent_name,
                                              std::string_view agent_prompt, std::int64_t max_depth) {
  auto identity = identity_for_session(c, session, std::move(agent_name), max_depth);
  if (!identity) return fail(std::move(identity.error()));
  const services::briefing::Texts texts = services::briefing::read_all(c);
  return build_system_prompt(*identity, texts, agent_prompt);
}

namespace {

// The "text" strings of the array elements that `take` accepts, joined by "\n";
// nothing when there are none.
template <class Accept>
std::optional<std::string> joined_texts(const nlohmann::json& array, Accept take) {
  // joined stays empty until the first accepted text, so an array with no usable text yields
  // nothing rather than "". For texts "a" and "b" the result is "a\nb".
  std::optional<std::string> joined;
  for (const auto& element : array) {
    // Elements that are not objects or that the filter rejects are skipped, and so are those whose
    // "text" is missing or not a string.
    if (!element.is_object() || !take(element)) continue;
    auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    if (joined) {
      joined->push_back('\n');
      *joined += text->get_ref<const std::string&>();
    } else {
      // The first text is copied in; later ones are appended by reference after a newline.
      joined = text->get<std::string>();
    }
  }
  return joined;
}

}  // namespace

std::optional<std::string> last_message_text(std::span<const nlohmann::json> payloads) {
  // Walks the payloads newest first, and the first payload that yields a text wins.
  for (auto it = payloads.rbegin(); it != payloads.rend(); ++it) {
    const nlohmann::json& payload = *it;
    if (payload.is_object()) {
      auto parts = payload.find("parts");
      if (parts != payload.end() && parts->is_array()) {
        auto text = joined_texts(*parts, [](const nlohmann::json&) { return true; });
        // A "parts" array with no usable text does not end the search: the same payload's
        // "content" is tried next, then earlier payloads.
        if (text) return text;
      }
      auto content = payload.find("content");
      if (content != payload.end() && content->is_array()) {
        auto text = joined_texts(*content, [](const nlohmann::json& element) {
          auto type = element.find("type");
          return type != element.end() && type->is_string() && type->get_ref<const std::string&>() == "text";
        });
        if (text) return text;
      }
    } else if (payload.is_string()) {
      // A string payload returns at once, even an empty one, so earlier payloads are not looked
      // at.
      return payload.get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace scheduler::prompt
