/*
 * Gives each request body a decode description: a table that binds each member to its JSON key,
 * under the record's name, for app::decode to fill the struct from a request. Each table lists the
 * members in the order the header declares them. Every description is a function-local static
 * constexpr, so it is built at compile time and the reference returned stays valid for the whole
 * run.
 */
#include "api/records/work.hpp"

namespace scheduler::api {

namespace decode = app::decode;

// Ten entries, one per member, including the vector, optional and integer members; none of them is
// marked defaulted.
const decode::RecordDesc& CreateExecutionRequest::record() {
  using R = CreateExecutionRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::root_agent_id>("root_agent_id"),
      decode::field<&R::agent_ids>("agent_ids"),
      decode::field<&R::parts>("parts"),
      decode::field<&R::project_id>("project_id"),
      decode::field<&R::title>("title"),
      decode::field<&R::cwd>("cwd"),
      decode::field<&R::branch>("branch"),
      decode::field<&R::context_id>("context_id"),
      decode::field<&R::max_depth>("max_depth"),
      decode::field<&R::max_width>("max_width"),
  };
  static constexpr decode::RecordDesc desc{"CreateExecutionRequest", fields};
  return desc;
}

const decode::RecordDesc& AddToPoolRequest::record() {
  using R = AddToPoolRequest;
  // The only table in this file with an entry made by defaulted instead of field; when that key is
  // absent, the member's own initializer leaves add_to_project true.
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::agent_id>("agent_id"),
      decode::defaulted<&R::add_to_project>("add_to_project"),
  };
  static constexpr decode::RecordDesc desc{"AddToPoolRequest", fields};
  return desc;
}

const decode::RecordDesc& PostMessageRequest::record() {
  using R = PostMessageRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::parts>("parts"),
  };
  static constexpr decode::RecordDesc desc{"PostMessageRequest", fields};
  return desc;
}

const decode::RecordDesc& SendMessageRequest::record() {
  using R = SendMessageRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::to>("to"),
      decode::field<&R::parts>("parts"),
  };
  static constexpr decode::RecordDesc desc{"SendMessageRequest", fields};
  return desc;
}

const decode::RecordDesc& RecoverSessionRequest::record() {
  using R = RecoverSessionRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::message>("message"),
  };
  static constexpr decode::RecordDesc desc{"RecoverSessionRequest", fields};
  return desc;
}

// Keeping tags as an optional vector lets the decoder tell a missing key from an empty list, which
// the handler treats differently: keep the tags, or clear them.
const decode::RecordDesc& PutPageRequest::record() {
  using R = PutPageRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::title>("title"),
      decode::field<&R::body>("body"),
      decode::field<&R::revision_number>("revision_number"),
      decode::field<&R::summary>("summary"),
      decode::field<&R::tags>("tags"),
  };
  static constexpr decode::RecordDesc desc{"PutPageRequest", fields};
  return desc;
}

const decode::RecordDesc& SubscriptionRequest::record() {
  using R = SubscriptionRequest;
  // Both page_slug and tag_name are optional here; which combination a subscription needs is up to
  // the handler.
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::subscriber>("subscriber"),
      decode::field<&R::page_slug>("page_slug"),
      decode::field<&R::tag_name>("tag_name"),
  };
  static constexpr decode::RecordDesc desc{"SubscriptionRequest", fields};
  return desc;
}

}  // namespace scheduler::api
