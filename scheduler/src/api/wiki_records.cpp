/*
 * Builds the wiki API's answer records from stored rows, writes them as JSON, and holds the slug
 * rule. A slug is trimmed of Unicode space and fully lower-cased, then checked for its byte length
 * and against the shared pattern. Each *_response function moves the database fields across and
 * formats each timestamp. The write_json overloads emit members in a fixed order and skip empty
 * optionals through write_if. page_json_value gives the same page answer as a generic JSON value
 * for the 409 answers.
 */
#include "api/wiki_records.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <xapian.h>

#include "api/records/responses.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"

namespace scheduler::api::wiki {

namespace {

// Checked on the lowered slug, whose size can differ from the raw text: "İ" takes two bytes but
// lowers to three ("i" plus a combining dot).
constexpr std::size_t kMaxSlugBytes = 200;

// Decides whether a capital sigma ends a word. The initial previous value 0 is a control
// character, so a sigma at the very start of the text never counts as word-final.
bool is_cased_letter(unsigned ch) {
  const auto category = Xapian::Unicode::get_category(ch);
  return category == Xapian::Unicode::UPPERCASE_LETTER || category == Xapian::Unicode::LOWERCASE_LETTER ||
         category == Xapian::Unicode::TITLECASE_LETTER;
}

// Full Unicode lower-casing: the one-to-one mappings, plus the two that the
// full mapping treats apart: capital I with dot above becomes "i" and a
// combining dot (two characters), and a capital sigma that ends a word becomes
// the final sigma.
std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Iterating invalid UTF-8 as code points would give no reliable characters, so only the ASCII
  // bytes are folded here.
  if (!support::is_valid_utf8(text)) {
    // Not text: only ASCII letters are folded, the other bytes kept as they are.
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  constexpr unsigned kCapitalIWithDot = 0x130;
  constexpr unsigned kCapitalSigma = 0x3A3;
  constexpr unsigned kFinalSigma = 0x3C2;
  unsigned previous = 0;
  // The iterator is advanced right after reading, so inside the loop *it is the following
  // character that the sigma lookahead needs.
  for (Xapian::Utf8Iterator it(text.data(), text.size()), end; it != end;) {
    const unsigned ch = *it;
    ++it;
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
    } else if (ch == kCapitalIWithDot) {
      out.push_back('i');
      support::append_utf8(out, U'\u0307');
    } else if (ch == kCapitalSigma && is_cased_letter(previous) && (it == end || !is_cased_letter(*it))) {
      support::append_utf8(out, static_cast<char32_t>(kFinalSigma));
    } else {
      support::append_utf8(out, static_cast<char32_t>(Xapian::Unicode::tolower(ch)));
    }
    // Keeps the input character, not its lowered form; both have a cased category, so the sigma
    // test sees the same answer either way.
    previous = ch;
  }
  return out;
}

void write_tags(support::JsonWriter& w, const std::vector<std::string>& tags) {
  w.begin_array();
  for (const auto& tag : tags) w.string(tag);
  w.end_array();
}

// An absent value writes neither the key nor a null, which is what "left out" means in the record
// declarations.
void write_if(support::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  w.key(key);
  w.string(*value);
}

}  // namespace

const re2::RE2& slug_regex() {
  // The function-local static is built once; C++ makes its first initialisation safe when several
  // threads call at the same time.
  static const re2::RE2 pattern("^[a-z0-9]+(?:-[a-z0-9]+)*$");
  return pattern;
}

// Only normalises; read routes look the result up as it is, so a slug that breaks the rule is
// simply not found.
std::string normalise_slug(std::string_view raw) { return to_lower_full(support::trim_unicode_space(raw)); }

Result<std::string> validate_slug(std::string_view raw) {
  std::string slug = normalise_slug(raw);
  // Text made only of white space trims to empty and fails here. Length is counted in bytes after
  // lower-casing.
  if (slug.empty() || slug.size() > kMaxSlugBytes) {
    return fail(ApiError::validation_failed("slug must be 1-200 characters"));
  }
  // The pattern allows only ASCII: "Foo-Bar" lowers to "foo-bar" and passes, while "foo--bar",
  // "-foo" and "é" fail.
  if (!re2::RE2::FullMatch(slug, slug_regex())) {
    return fail(ApiError::validation_failed(
        "slug must contain only lowercase letters, numbers, and hyphens (no leading/trailing/consecutive hyphens)"));
  }
  return slug;
}

WikiPageResponse page_response(db::WikiPage page, std::vector<std::string> tags) {
  // Takes the stored page by value and moves its strings in, so a caller that passes an lvalue
  // keeps its own copy.
  return WikiPageResponse{
      .id = std::move(page.id),
      .project_id = std::move(page.project_id),
      .slug = std::move(page.slug),
      .title = std::move(page.title),
      .body = std::move(page.body),
      .revision_number = page.revision_number,
      .created_by = std::move(page.created_by),
      .updated_by = std::move(page.updated_by),
      .created_at = format_timestamp(page.created_at),
      .updated_at = format_timestamp(page.updated_at),
      .tags = std::move(tags),
  };
}

// nlohmann's default object keeps its keys sorted, so this text orders members differently from
// write_json.
nlohmann::json page_json_value(const WikiPageResponse& page) {
  nlohmann::json value = {
      {"id", page.id},
      {"project_id", page.project_id},
      {"slug", page.slug},
      {"title", page.title},
      {"body", page.body},
      {"revision_number", page.revision_number},
      {"created_at", page.created_at},
      {"updated_at", page.updated_at},
      {"tags", page.tags},
  };
  // Absent authors get no key at all, matching write_if in the compact writer.
  if (page.created_by) value["created_by"] = *page.created_by;
  if (page.updated_by) value["updated_by"] = *page.updated_by;
  return value;
}

std::string score_text(float score) {
  // NaN and infinities have no JSON number form, so they are written as a JSON null.
  if (!std::isfinite(score)) return "null";
  // fmt writes the shortest text that reads back as the same float; a whole
  // number still reads as a float with its ".0".
  std::string text = fmt::format("{}", score);
  // Worked case: 3.0f formats as "3" and becomes "3.0"; 2.5f stays "2.5"; 1e+20f already holds an
  // "e" and stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

WikiRevisionSummary revision_summary_response(db::WikiRevisionSummary revision) {
  return WikiRevisionSummary{
      .revision_number = revision.revision_number,
      .title = std::move(revision.title),
      .summary = std::move(revision.summary),
      .created_by = std::move(revision.created_by),
      .created_at = format_timestamp(revision.created_at),
  };
}

WikiRevisionDetail revision_detail_response(db::WikiRevision revision) {
  return WikiRevisionDetail{
      .revision_number = revision.revision_number,
      .title = std::move(revision.title),
      .body = std::move(revision.body),
      .summary = std::move(revision.summary),
      .created_by = std::move(revision.created_by),
      .created_at = format_timestamp(revision.created_at),
  };
}

WikiChange change_response(db::WikiChange change) {
  return WikiChange{
      .slug = std::move(change.slug),
      .title = std::move(change.title),
      .revision_number = change.revision_number,
      .summary = std::move(change.summary),
      .created_by = std::move(change.created_by),
      .created_at = format_timestamp(change.created_at),
  };
}

WikiSubscription subscription_response(db::WikiSubscription subscription) {
  return WikiSubscription{
      .id = std::move(subscription.id),
      .project_id = std::move(subscription.project_id),
      .subscriber = std::move(subscription.subscriber),
      .page_slug = std::move(subscription.page_slug),
      .tag_name = std::move(subscription.tag_name),
      .created_at = format_timestamp(subscription.created_at),
  };
}

// The members follow the struct's declaration order, and the two optional authors sit between
// revision_number and created_at.
void write_json(support::JsonWriter& w, const WikiPageResponse& r) {
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("project_id");
  w.string(r.project_id);
  w.key("slug");
  w.string(r.slug);
  w.key("title");
  w.string(r.title);
  w.key("body");
  w.string(r.body);
  w.key("revision_number");
  w.integer(r.revision_number);
  write_if(w, "created_by", r.created_by);
  write_if(w, "updated_by", r.updated_by);
  w.key("created_at");
  w.string(r.created_at);
  w.key("updated_at");
  w.string(r.updated_at);
  w.key("tags");
  write_tags(w, r.tags);
  w.end_object();
}

void write_json(support::JsonWriter& w, const WikiPageSummary& r) {
  w.begin_object();
  w.key("slug");
  w.string(r.slug);
  w.key("title");
  w.string(r.title);
  w.key("revision_number");
  w.integer(r.revision_number);
  write_if(w, "updated_by", r.updated_by);
  w.key("updated_at");
  w.string(r.updated_at);
  // Written raw because score_text already yields number text or null. A record without a score,
  // anything but a search hit, has no score key.
  if (r.score) {
    w.key("score");
    w.raw(score_text(*r.score));
  }
  w.key("tags");
  write_tags(w, r.tags);
  w.end_object();
}

void write_json(support::JsonWriter& w, const WikiRevisionSummary& r) {
  w.begin_object();
  w.key("revision_number");
  w.integer(r.revision_number);
  w.key("title");
  w.string(r.title);
  write_if(w, "summary", r.summary);
  write_if(w, "created_by", r.created_by);
  w.key("created_at");
  w.string(r.created_at);
  w.end_object();
}

void write_json(support::JsonWriter& w, const WikiRevisionDetail& r) {
  w.begin_object();
  w.key("revision_number");
  w.integer(r.revision_number);
  w.key("title");
  w.string(r.title);
  w.key("body");
  w.string(r.body);
  write_if(w, "summary", r.summary);
  write_if(w, "created_by", r.created_by);
  w.key("created_at");
  w.string(r.created_at);
  w.end_object();
}

void write_json(support::JsonWriter& w, const WikiChange& r) {
  w.begin_object();
  w.key("slug");
  w.string(r.slug);
  w.key("title");
  w.string(r.title);
  w.key("revision_number");
  w.integer(r.revision_number);
  write_if(w, "summary", r.summary);
  write_if(w, "created_by", r.created_by);
  w.key("created_at");
  w.string(r.created_at);
  w.end_object();
}

void write_json(support::JsonWriter& w, const WikiSubscription& r) {
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("project_id");
  w.string(r.project_id);
  w.key("subscriber");
  w.string(r.subscriber);
  write_if(w, "page_slug", r.page_slug);
  write_if(w, "tag_name", r.tag_name);
  w.key("created_at");
  w.string(r.created_at);
  w.end_object();
}

void write_json(support::JsonWriter& w, const WikiTagCount& r) {
  w.begin_object();
  w.key("name");
  w.string(r.name);
  w.key("page_count");
  w.integer(r.page_count);
  w.end_object();
}

// An export entry carries only the content fields, with no ids, revisions or timestamps.
void write_json(support::JsonWriter& w, const WikiExportPage& r) {
  w.begin_object();
  w.key("slug");
  w.string(r.slug);
  w.key("title");
  w.string(r.title);
  w.key("body");
  w.string(r.body);
  w.end_object();
}

}  // namespace scheduler::api::wiki
