#pragma once

// The answer records of the wiki API with their JSON writers, the slug rule,
// and the page answer built from a stored page and its tags.
//
// Records are written compactly, members in the order declared here; a member
// commented "left out" is not written at all when it has no value. Timestamps
// are RFC 3339 text with the offset +00:00, never "Z".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "db/wiki.hpp"
#include "support/error.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api::wiki {

struct WikiPageResponse {
  std::string id;
  std::string project_id;
  std::string slug;
  std::string title;
  std::string body;
  std::int64_t revision_number = 0;
  std::optional<std::string> created_by;  // left out
  std::optional<std::string> updated_by;  // left out
  std::string created_at;
  std::string updated_at;
  std::vector<std::string> tags;
};

struct WikiPageSummary {
  std::string slug;
  std::string title;
  std::int64_t revision_number = 0;
  std::optional<std::string> updated_by;  // left out
  std::string updated_at;
  std::optional<float> score;  // left out; search hits only
  std::vector<std::string> tags;
};

struct WikiRevisionSummary {
  std::int64_t revision_number = 0;
  std::string title;
  std::optional<std::string> summary;     // left out
  std::optional<std::string> created_by;  // left out
  std::string created_at;
};

struct WikiRevisionDetail {
  std::int64_t revision_number = 0;
  std::string title;
  std::string body;
  std::optional<std::string> summary;     // left out
  std::optional<std::string> created_by;  // left out
  std::string created_at;
};

struct WikiChange {
  std::string slug;
  std::string title;
  std::int64_t revision_number = 0;
  std::optional<std::string> summary;     // left out
  std::optional<std::string> created_by;  // left out
  std::string created_at;
};

struct WikiSubscription {
  std::string id;
  std::string project_id;
  std::string subscriber;
  std::optional<std::string> page_slug;  // left out
  std::optional<std::string> tag_name;   // left out
  std::string created_at;
};

struct WikiTagCount {
  std::string name;
  std::int64_t page_count = 0;
};

struct WikiExportPage {
  std::string slug;
  std::string title;
  std::string body;
};

// "^[a-z0-9]+(?:-[a-z0-9]+)*$", compiled on first use and shared by every thread.
const re2::RE2& slug_regex();

// The path slug as the read routes look it up: trimmed of Unicode white space
// and lower-cased by the full Unicode mapping; not checked further.
std::string normalise_slug(std::string_view raw);

// The normalised slug when it passes the slug rule: ValidationFailed "slug
// must be 1-200 characters" (counted in bytes), then "slug must contain only
// lowercase letters, numbers, and hyphens (no leading/trailing/consecutive
// hyphens)".
Result<std::string> validate_slug(std::string_view raw);

// The most bytes of UTF-8 a tag name (of a page or a subscription) and a
// subscriber may have. They are keys of unique indexes, and PostgreSQL
// refuses an index entry beyond about 2.7 KB; 255 keeps a subscription's
// whole key (project, subscriber, tag) well inside that.
inline constexpr std::size_t kMaxWikiKeyBytes = 255;

WikiPageResponse page_response(db::WikiPage page, std::vector<std::string> tags);

// The page answer as a generic JSON object (keys sorted), as the 409 answers
// of a save carry it.
nlohmann::json page_json_value(const WikiPageResponse& page);

// A 32-bit score as the shortest decimal that reads back as the same float
// ("2.5", "3.0"); "null" when it is not finite.
std::string score_text(float score);

WikiRevisionSummary revision_summary_response(db::WikiRevisionSummary revision);
WikiRevisionDetail revision_detail_response(db::WikiRevision revision);
WikiChange change_response(db::WikiChange change);
WikiSubscription subscription_response(db::WikiSubscription subscription);

void write_json(support::JsonWriter& w, const WikiPageResponse& r);
void write_json(support::JsonWriter& w, const WikiPageSummary& r);
void write_json(support::JsonWriter& w, const WikiRevisionSummary& r);
void write_json(support::JsonWriter& w, const WikiRevisionDetail& r);
void write_json(support::JsonWriter& w, const WikiChange& r);
void write_json(support::JsonWriter& w, const WikiSubscription& r);
void write_json(support::JsonWriter& w, const WikiTagCount& r);
void write_json(support::JsonWriter& w, const WikiExportPage& r);

}  // namespace scheduler::api::wiki
