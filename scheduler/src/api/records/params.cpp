/*
 * Describes, for the listing queries and the wiki path parameters, which key fills which member,
 * using the same descriptor form as the JSON bodies. Values come as text from the query string or
 * the route's placeholders, and the integer and boolean members are parsed from that text. Each
 * descriptor is a function-local static constexpr object, so the returned reference stays valid
 * for the life of the program.
 */
#include "api/records/params.hpp"

namespace scheduler::api {

namespace decode = app::decode;

const decode::RecordDesc& ListExecutionsQuery::record() {
  using R = ListExecutionsQuery;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::project_id>("project_id"),
      decode::field<&R::status>("status"),
      decode::field<&R::limit>("limit"),
      decode::field<&R::offset>("offset"),
  };
  static constexpr decode::RecordDesc desc{"ListExecutionsQuery", fields};
  return desc;
}

const decode::RecordDesc& ListSessionsQuery::record() {
  using R = ListSessionsQuery;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::status>("status"),
      decode::field<&R::execution_id>("execution_id"),
  };
  static constexpr decode::RecordDesc desc{"ListSessionsQuery", fields};
  return desc;
}

// session_id and ListSubscriptionsQuery's subscriber are the only query members in this file that
// are plain rather than optional.
const decode::RecordDesc& ListMessagesQuery::record() {
  using R = ListMessagesQuery;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::session_id>("session_id"),
      decode::field<&R::since_id>("since_id"),
  };
  static constexpr decode::RecordDesc desc{"ListMessagesQuery", fields};
  return desc;
}

const decode::RecordDesc& WorktreeDiffQuery::record() {
  using R = WorktreeDiffQuery;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::base>("base"),
      decode::field<&R::stat>("stat"),
  };
  static constexpr decode::RecordDesc desc{"WorktreeDiffQuery", fields};
  return desc;
}

const decode::RecordDesc& ListPagesQuery::record() {
  using R = ListPagesQuery;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::q>("q"),
  };
  static constexpr decode::RecordDesc desc{"ListPagesQuery", fields};
  return desc;
}

const decode::RecordDesc& ListSubscriptionsQuery::record() {
  using R = ListSubscriptionsQuery;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::subscriber>("subscriber"),
  };
  static constexpr decode::RecordDesc desc{"ListSubscriptionsQuery", fields};
  return desc;
}

// since is kept as text while limit is parsed as an integer.
const decode::RecordDesc& ChangesQuery::record() {
  using R = ChangesQuery;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::since>("since"),
      decode::field<&R::execution_id>("execution_id"),
      decode::field<&R::limit>("limit"),
  };
  static constexpr decode::RecordDesc desc{"ChangesQuery", fields};
  return desc;
}

// Path records: the keys are the route's placeholder names, project_id, slug, rev and sub_id, so a
// key and its placeholder are renamed together.
const decode::RecordDesc& WikiProjectPath::record() {
  using R = WikiProjectPath;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::project_id>("project_id"),
  };
  static constexpr decode::RecordDesc desc{"WikiProjectPath", fields};
  return desc;
}

const decode::RecordDesc& WikiPagePath::record() {
  using R = WikiPagePath;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::project_id>("project_id"),
      decode::field<&R::slug>("slug"),
  };
  static constexpr decode::RecordDesc desc{"WikiPagePath", fields};
  return desc;
}

// rev is an std::int64_t that defaults to 0, so the revision in the URL is parsed from its text as
// an integer.
const decode::RecordDesc& WikiRevisionPath::record() {
  using R = WikiRevisionPath;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::project_id>("project_id"),
      decode::field<&R::slug>("slug"),
      decode::field<&R::rev>("rev"),
  };
  static constexpr decode::RecordDesc desc{"WikiRevisionPath", fields};
  return desc;
}

const decode::RecordDesc& SubscriptionPath::record() {
  using R = SubscriptionPath;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::project_id>("project_id"),
      decode::field<&R::sub_id>("sub_id"),
  };
  static constexpr decode::RecordDesc desc{"SubscriptionPath", fields};
  return desc;
}

}  // namespace scheduler::api
