/*
 * Exercises the decode layer that turns requests into API records and pins each refusal's status
 * and exact text. decode_json first checks the content type, then parses the whole body as JSON:
 * malformed text is refused with 400, a kParse prefix, a path to the failing value and a line and
 * column. Only a well-formed document is then matched to its record, and a misfit is refused with
 * 422 and a kShape prefix. decode_json_text, decode_query, decode_path and parse_document cover
 * bare text, query strings, route parameters and whole documents. Tables run through body_outcome
 * and query_outcome, which reduce each result to an Outcome.
 */
#include "app/decode/decode.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/records/catalogue.hpp"
#include "api/records/params.hpp"
#include "api/records/protocol.hpp"
#include "api/records/work.hpp"
#include "app/test_server.hpp"
#include "kit/http_client.hpp"

namespace scheduler::app::decode {
namespace {

using namespace scheduler::api;

constexpr std::string_view kJson = "application/json";
// NUL text refusals reuse the kShape prefix but carry status 400, as the NUL test shows.
constexpr std::string_view kParse = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShape = "Failed to deserialize the JSON body into the target type: ";

// A nullopt content type adds no header at all, which is how a request without Content-Type is
// built.
Request json_request(std::optional<std::string_view> content_type, std::string_view body) {
  Request req;
  req.method = "POST";
  req.target = "/";
  if (content_type) req.headers.add("Content-Type", std::string(*content_type));
  req.body = std::string(body);
  return req;
}

// Status and text of a body's rejection; status 0 when it decodes.
struct Outcome {
  int status = 0;
  std::string text;
};

// Collapses a decode result to its refusal, so a success compares as status 0 with empty text.
template <class R>
Outcome body_outcome(std::optional<std::string_view> content_type, std::string_view body) {
  auto decoded = decode_json<R>(json_request(content_type, body));
  if (decoded) return {};
  return {decoded.error().status, decoded.error().body};
}

struct BodyCase {
  const char* label;
  Outcome (*run)(std::optional<std::string_view>, std::string_view);
  std::optional<std::string_view> content_type;
  std::string body;
  int status;
  std::string text;  // exact text, or a prefix when it ends with "..."
};

// Joins a prefix and a cause into one expected text.
std::string s(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// Gives depth levels of empty nesting, e.g. 3 gives "[[[]]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Columns are 1-based and point at the offending character. project_ok is 23 characters, so " x"
// after it puts x at column 25, while a second "{" comes straight after it at column 24; an empty
// body reports column 0. Paths use the field name, [i] for elements and dots between levels. An
// array longer than the record is reported as trailing characters (400), but a shorter one is a
// misfit (422). A duplicate is placed at the end of the repeated key: column 18 in
// {"name":"a","name".
TEST(DecodeBody, RejectionsAndTheirTexts) {
  const std::string project_ok = R"({"name":"n","path":"p"})";
  const BodyCase cases[] = {
      // 415: the content type decides before the body is looked at.
      {"no content type", body_outcome<CreateProjectRequest>, std::nullopt, project_ok, 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", body_outcome<CreateProjectRequest>, "text/plain", project_ok, 415,
       "Expected request with `Content-Type: application/json`"},
      {"json lookalike", body_outcome<CreateProjectRequest>, "application/jsonx", project_ok, 415,
       "Expected request with `Content-Type: application/json`"},
      {"json with charset", body_outcome<CreateProjectRequest>, "application/json; charset=utf-8", project_ok, 0, ""},
      {"json in capitals", body_outcome<CreateProjectRequest>, "Application/JSON", project_ok, 0, ""},
      {"json suffix", body_outcome<CreateProjectRequest>, "application/vnd.api+json", project_ok, 0, ""},

      // 400: malformed JSON.
      {"empty body", body_outcome<CreateProjectRequest>, kJson, "", 400,
       s(kParse, "EOF while parsing a value at line 1 column 0")},
      {"open object", body_outcome<CreateProjectRequest>, kJson, "{", 400,
       s(kParse, "EOF while parsing an object at line 1 column 1")},
      {"bad value", body_outcome<CreateProjectRequest>, kJson, R"({"name": x})", 400,
       s(kParse, "name: expected value at line 1 column 10")},
      {"bad first array element", body_outcome<CreateProjectRequest>, kJson, "[x]", 400,
       s(kParse, "[0]: expected value at line 1 column 2")},
      {"trailing characters", body_outcome<CreateProjectRequest>, kJson, project_ok + " x", 400,
       s(kParse, "trailing characters at line 1 column 25")},
      {"two objects", body_outcome<CreateProjectRequest>, kJson, project_ok + "{}", 400,
       s(kParse, "trailing characters at line 1 column 24")},
      {"trailing comma", body_outcome<CreateProjectRequest>, kJson, R"({"name":"a",})", 400,
       s(kParse, "trailing comma at line 1 column 13")},
      {"missing colon", body_outcome<CreateProjectRequest>, kJson, R"({"name" "a"})", 400,
       s(kParse, "name: expected `:` at line 1 column 9")},
      {"array longer than the record", body_outcome<CreateProjectRequest>, kJson, R"(["n","p","x"])", 400,
       s(kParse, "trailing characters at line 1 column 10")},
      {"invalid UTF-8 in a value", body_outcome<CreateProjectRequest>, kJson, "{\"name\":\"\xff\",\"path\":\"p\"}", 400,
       s(kParse, "name: invalid unicode code point at line 1 column 11")},
      {"invalid UTF-8 in a key", body_outcome<CreateProjectRequest>, kJson, "{\"\xc3\x28\":1}", 400,
       s(kParse, "invalid unicode code point at line 1 column 5")},
      {"lone surrogate escape", body_outcome<CreateProjectRequest>, kJson, R"({"name":"\udc00"})", 400,
       s(kParse, "name: lone leading surrogate in hex escape at line 1 column 15")},
      {"control character in a string", body_outcome<CreateProjectRequest>, kJson, "{\"name\":\"a\nb\"}", 400,
       s(kParse, "name: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0")},
      {"malformed extra value", body_outcome<CreateProjectRequest>, kJson, R"({"name":"n","extra":[1,}})", 400,
       s(kParse, "extra[1]: expected value at line 1 column 24")},
      {"number out of range", body_outcome<CreateAgentRequest>, kJson, R"({"config":1e999})", 400,
       s(kParse, "config: number out of range at line 1 column 15")},
      {"nesting too deep in a value", body_outcome<CreateAgentRequest>, kJson,
       R"({"config":)" + nested_arrays(127) + "}", 400,
       s(kParse, "config[0][0]...")},
      {"nesting too deep in an extra key", body_outcome<CreateProjectRequest>, kJson,
       R"({"x":)" + nested_arrays(100000) + "}", 400,
       s(kParse, "x[0][0]...")},

      // 422: well-formed JSON that does not fit.
      {"missing field", body_outcome<CreateProjectRequest>, kJson, "{}", 422,
       s(kShape, "missing field `name` at line 1 column 2")},
      {"missing fields reported in declaration order", body_outcome<CreateAgentRequest>, kJson,
       R"({"config":{},"name":"a"})", 422, s(kShape, "missing field `driver_id` at line 1 column 24")},
      {"missing JSON value field", body_outcome<CreateMcpServerRequest>, kJson, R"({"name":"a","transport_type":"t"})",
       422, s(kShape, "missing field `config` at line 1 column 33")},
      {"duplicate field", body_outcome<CreateProjectRequest>, kJson, R"({"name":"a","name":"b"})", 422,
       s(kShape, "duplicate field `name` at line 1 column 18")},
      {"duplicate null optional", body_outcome<SubscriptionRequest>, kJson,
       R"({"subscriber":"s","tag_name":null,"tag_name":null})", 422,
       s(kShape, "duplicate field `tag_name` at line 1 column 44")},
      {"text given a number", body_outcome<CreateProjectRequest>, kJson, R"({"name":5,"path":"p"})", 422,
       s(kShape, "name: invalid type: integer `5`, expected a string at line 1 column 9")},
      {"later syntax error wins over a type error", body_outcome<CreateProjectRequest>, kJson, R"({"name":5, garbage)",
       400, s(kParse, "key must be a string at line 1 column 12")},
      {"config value as a number", body_outcome<UpdateConfigRequest>, kJson, R"({"name":"a","value":12})", 422,
       s(kShape, "value: invalid type: integer `12`, expected a string at line 1 column 22")},
      {"boolean given a string", body_outcome<UpdateAgentRequest>, kJson, R"({"enabled":"true"})", 422,
       s(kShape, "enabled: invalid type: string \"true\", expected a boolean at line 1 column 17")},
      {"null body", body_outcome<UpdateConfigRequest>, kJson, "null", 422,
       s(kShape, "invalid type: null, expected struct UpdateConfigRequest at line 1 column 4")},
      {"string body", body_outcome<UpdateConfigRequest>, kJson, R"("x")", 422,
       s(kShape, "invalid type: string \"x\", expected struct UpdateConfigRequest at line 1 column 3")},
      {"empty array", body_outcome<CreateProjectRequest>, kJson, "[]", 422,
       s(kShape, "invalid length 0, expected struct CreateProjectRequest with 2 elements at line 1 column 2")},
      {"short array", body_outcome<CreateProjectRequest>, kJson, R"(["a"])", 422,
       s(kShape, "invalid length 1, expected struct CreateProjectRequest with 2 elements at line 1 column 5")},
      {"one-field record", body_outcome<RecoverSessionRequest>, kJson, "[]", 422,
       s(kShape, "invalid length 0, expected struct RecoverSessionRequest with 1 element at line 1 column 2")},
      {"optional still needs its element", body_outcome<SubscriptionRequest>, kJson, R"(["s",null])", 422,
       s(kShape, "invalid length 2, expected struct SubscriptionRequest with 3 elements at line 1 column 10")},
      {"integer with a fraction", body_outcome<CreateExecutionRequest>, kJson, R"({"max_depth":2.5})", 422,
       s(kShape, "max_depth: invalid type: floating point `2.5`, expected i64 at line 1 column 16")},
      {"integer as text", body_outcome<CreateExecutionRequest>, kJson, R"({"max_depth":"2"})", 422,
       s(kShape, "max_depth: invalid type: string \"2\", expected i64 at line 1 column 16")},
      {"integer above i64", body_outcome<CreateExecutionRequest>, kJson, R"({"max_width":9223372036854775808})", 422,
       s(kShape, "max_width: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32")},
      {"minus zero is an integer", body_outcome<PutPageRequest>, kJson, R"({"title":"t","body":"b","revision_number":-0})",
       0, ""},
      {"integer with an exponent", body_outcome<CreateExecutionRequest>, kJson, R"({"max_width":-1e3})", 422,
       s(kShape, "max_width: invalid type: floating point `-1000.0`, expected i64 at line 1 column 17")},
      {"list element of the wrong type", body_outcome<CreateExecutionRequest>, kJson,
       R"({"root_agent_id":"a","agent_ids":["b",5],"parts":[]})", 422,
       s(kShape, "agent_ids[1]: invalid type: integer `5`, expected a string at line 1 column 39")},
      {"list given null", body_outcome<CreateExecutionRequest>, kJson, R"({"agent_ids":null})", 422,
       s(kShape, "agent_ids: invalid type: null, expected a sequence at line 1 column 17")},
      {"missing parts", body_outcome<CreateExecutionRequest>, kJson, R"({"root_agent_id":"a","agent_ids":[]})", 422,
       s(kShape, "missing field `parts` at line 1 column 36")},
      {"defaulted boolean given null", body_outcome<AddToPoolRequest>, kJson,
       R"({"agent_id":"a","add_to_project":null})", 422,
       s(kShape, "add_to_project: invalid type: null, expected a boolean at line 1 column 37")},
      {"defaulted boolean, empty array", body_outcome<AddToPoolRequest>, kJson, "[]", 422,
       s(kShape, "invalid length 0, expected struct AddToPoolRequest with 2 elements at line 1 column 2")},
      {"nested record missing field", body_outcome<WorkerSyncRequest>, kJson, R"({"sessionResult":{}})", 422,
       s(kShape, "sessionResult: missing field `sessionId` at line 1 column 19")},
      {"nested list given null", body_outcome<WorkerSyncRequest>, kJson,
       R"({"sessionResult":{"sessionId":"s","turnMessages":null}})", 422,
       s(kShape,
         "sessionResult.turnMessages: invalid type: null, expected a sequence at line 1 column 53")},
      {"nested list element", body_outcome<WorkerSyncRequest>, kJson,
       R"({"sessionResult":{"sessionId":"s","turnMessages":[{"msgSeq":1}]}})", 422,
       s(kShape, "sessionResult.turnMessages[0]: missing field `payload` at line 1 column 62")},
      {"inside a JSON value", body_outcome<WorkerMessageRequest>, kJson,
       "{\"payload\":{\"a\":[1,\"\xff\"]}}", 400,
       s(kParse, "payload.a[1]: invalid unicode code point at line 1 column 22")},
      {"between members of a JSON value", body_outcome<WorkerMessageRequest>, kJson, R"({"payload":{"a":1 "b":2}})",
       400, s(kParse, "payload.?: expected `,` or `}` at line 1 column 19")},
  };
  // An expected text ending in "..." is compared as a prefix only, for the nesting cases whose
  // path is as long as the nesting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome got = c.run(c.content_type, c.body);
    EXPECT_EQ(got.status, c.status);
    const std::string_view want(c.text);
    if (want.ends_with("...")) {
      EXPECT_TRUE(std::string_view(got.text).starts_with(want.substr(0, want.size() - 3))) << got.text;
    } else {
      EXPECT_EQ(got.text, c.text);
    }
  }
}

// The record's own object is level 1, so 126 arrays in config make 127 levels and decode. With 127
// arrays, the opening prefix is 37 characters, so the 127th "[" that would open level 128 sits at
// column 37 + 127 = 164, which is where the limit is reported.
TEST(DecodeBody, NestingUpToTheLimitDecodes) {
  // The record itself is the first of 127 levels.
  const std::string body = R"({"name":"a","driver_id":"d","config":)" + nested_arrays(126) + "}";
  auto decoded = decode_json<CreateAgentRequest>(json_request(kJson, body));
  ASSERT_TRUE(decoded) << decoded.error().body;

  const std::string too_deep = R"({"name":"a","driver_id":"d","config":)" + nested_arrays(127) + "}";
  auto refused = decode_json<CreateAgentRequest>(json_request(kJson, too_deep));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().body.ends_with("recursion limit exceeded at line 1 column 164")) << refused.error().body;
}

// A body is read whole as JSON before it is matched to its record: nesting
// past the limit, bad syntax or trailing bytes anywhere make it malformed
// (400), even where the record would have refused an earlier value (422).
TEST(DecodeBody, MalformedBodyIsRefusedBeforeItIsMatched) {
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string starts;  // the text begins with this ...
    std::string ends;    // ... and ends with this
  };
  // Bare arrays are the record in array form. With 128 of them, the 128th "[" at column 128 hits
  // the limit. In object form the 8-character {"name": puts it at 8 + 127 = 135, and after the
  // 14-character {"name":5,"x": it is at 141, even though name already misfits.
  const Case cases[] = {
      // The record is the outermost of the 127 levels; its first field is a text.
      {"127 levels, array form", nested_arrays(127), 422, s(kShape, "[0]: invalid type: sequence, expected a string"),
       "at line 1 column 1"},
      {"128 levels, array form", nested_arrays(128), 400, s(kParse, "[0][0][0]"),
       "]: recursion limit exceeded at line 1 column 128"},
      {"127 levels, object form", R"({"name":)" + nested_arrays(126) + R"(,"path":"p"})", 422,
       s(kShape, "name: invalid type: sequence, expected a string"), "at line 1 column 8"},
      {"128 levels, object form", R"({"name":)" + nested_arrays(127) + R"(,"path":"p"})", 400,
       s(kParse, "name[0][0]"), "]: recursion limit exceeded at line 1 column 135"},
      {"128 levels in a key after the misfit", R"({"name":5,"x":)" + nested_arrays(127) + "}", 400,
       s(kParse, "x[0][0]"), "]: recursion limit exceeded at line 1 column 141"},
      {"trailing characters after a misfit", R"({"name":5,"path":"p"} x)", 400,
       s(kParse, "trailing characters at line 1 column 23"), ""},
      {"second document after a misfit", "null{}", 400, s(kParse, "trailing characters at line 1 column 5"), ""},
      {"truncated after a misfit", R"(["n",5)", 400, s(kParse, "[2]: EOF while parsing a list at line 1 column 6"), ""},
      {"bad syntax inside a later value", R"({"name":5,"path":"p","extra":{"a":[1 2]}})", 400,
       s(kParse, "extra.a[1]: expected `,` or `]` at line 1 column 38"), ""},
      {"trailing comma after a misfit", R"({"name":5,"path":"p",})", 400,
       s(kParse, "trailing comma at line 1 column 22"), ""},
  };
  // The expected text is checked at both ends, because the middle repeats "[0]" once for each
  // level.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome got = body_outcome<CreateProjectRequest>(kJson, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.text.starts_with(c.starts)) << got.text;
    EXPECT_TRUE(got.text.ends_with(c.ends)) << got.text;
  }
}

// Both keys are six letters long, so {"key": ends at column 10 and the value starts at 11; in [1,]
// the closing "]" at column 14 is where the trailing comma is reported. The body is left unclosed
// on purpose, since the error inside the value comes first.
TEST(DecodeBody, SkippedValuesHaveTheSameSyntaxAsKeptOnes) {
  // "config" is a JSON value field of the record, "cOnfig" a key it does not
  // know (keys match case-sensitively): the same bad value gets the same
  // text, place and path either way ("$" stands for the key).
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"[1,]", "$[1]: trailing comma at line 1 column 14"},
      {"[1 2]", "$[1]: expected `,` or `]` at line 1 column 14"},
      {"[1.]", "$[0]: invalid number at line 1 column 14"},
      {"[1.", "$[0]: EOF while parsing a value at line 1 column 13"},
      {"[1e", "$[0]: EOF while parsing a value at line 1 column 13"},
      {"[01]", "$[0]: invalid number at line 1 column 13"},
      {R"({"a" 1})", "$.a: expected `:` at line 1 column 16"},
      {R"({"a":1,})", "$.?: trailing comma at line 1 column 18"},
      {R"({"a":1 "b":2})", "$.?: expected `,` or `}` at line 1 column 18"},
      {"-", "$: EOF while parsing a value at line 1 column 11"},
      {"tru", "$: EOF while parsing a value at line 1 column 13"},
      {"[\"a\nb\"]", "$[0]: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (const std::string key : {"config", "cOnfig"}) {
      std::string want = c.text;
      // Only the first "$" is replaced, and each expected text has exactly one.
      want.replace(want.find('$'), 1, key);
      EXPECT_EQ(body_outcome<CreateAgentRequest>(kJson, "{\"" + key + "\":" + c.value).text, s(kParse, want));
    }
  }
}

TEST(DecodeBody, ObjectAndArrayForms) {
  // In array form the elements fill the fields in declaration order.
  auto project = decode_json<CreateProjectRequest>(json_request(kJson, R"(["n","p"])"));
  ASSERT_TRUE(project);
  EXPECT_EQ(project->name, "n");
  EXPECT_EQ(project->path, "p");

  // Extra keys of any type are read and dropped, escapes are decoded in keys.
  auto extra = decode_json<CreateProjectRequest>(json_request(
      kJson, "{\"n\\u0061me\":\"n\", \"extra\":{\"a\":[1,2,{\"b\":null}],\"big\":1e999,\"s\":\"\xff\"}, \"path\":\"p\"}\n"));
  ASSERT_TRUE(extra) << extra.error().body;
  EXPECT_EQ(extra->name, "n");

  // A defaulted boolean may be left off the end of the array form or out of the object form, and
  // then reads true.
  auto pool_one = decode_json<AddToPoolRequest>(json_request(kJson, R"(["a"])"));
  ASSERT_TRUE(pool_one);
  EXPECT_TRUE(pool_one->add_to_project);
  auto pool_obj = decode_json<AddToPoolRequest>(json_request(kJson, R"({"agent_id":"a"})"));
  ASSERT_TRUE(pool_obj);
  EXPECT_TRUE(pool_obj->add_to_project);
  auto pool_false = decode_json<AddToPoolRequest>(json_request(kJson, R"(["a",false])"));
  ASSERT_TRUE(pool_false);
  EXPECT_FALSE(pool_false->add_to_project);

  // Elements of parts may be any JSON. A null optional integer reads as absent, and the
  // surrogate-pair escape in title is stored as four bytes of UTF-8.
  auto exec = decode_json<CreateExecutionRequest>(json_request(
      kJson, R"({"root_agent_id":"r","agent_ids":["a","b"],"parts":[{"text":"hi"},7],"max_depth":null,"max_width":-3,"title":"\ud83d\ude00"})"));
  ASSERT_TRUE(exec) << exec.error().body;
  EXPECT_EQ(exec->agent_ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(exec->parts.size(), 2U);
  EXPECT_EQ(exec->parts[0], nlohmann::json({{"text", "hi"}}));
  EXPECT_FALSE(exec->max_depth);
  EXPECT_EQ(exec->max_width, -3);
  EXPECT_EQ(exec->title, "\xF0\x9F\x98\x80");
  EXPECT_FALSE(exec->project_id);

  // An empty tags list is present but empty, which is not the same as a tags field left out.
  auto page = decode_json<PutPageRequest>(json_request(kJson, R"({"title":"t","body":"b","tags":[]})"));
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->tags);
  EXPECT_TRUE(page->tags->empty());
  EXPECT_FALSE(page->revision_number);
}

// Three kinds of null: a JSON value field keeps a JSON null, a plain optional reads null as
// absent, and the update record's three-state fields tell null (cleared) from a field left out
// (unchanged).
TEST(DecodeBody, NullsOfEachKind) {
  auto agent = decode_json<CreateAgentRequest>(
      json_request(kJson, R"({"name":"a","driver_id":"d","config":null,"sandbox_config":null,"description":null})"));
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->config.is_null());
  EXPECT_FALSE(agent->sandbox_config);
  EXPECT_FALSE(agent->description);

  auto cleared = decode_json<UpdateAgentRequest>(
      json_request(kJson, R"({"description":null,"sandbox_config":null,"driver_id":null,"enabled":null})"));
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->description.cleared());
  EXPECT_TRUE(cleared->sandbox_config.cleared());
  EXPECT_TRUE(cleared->system_prompt.unchanged());
  // driver_id and enabled are plain optionals here, so their null reads the same as absence,
  // unlike description.
  EXPECT_FALSE(cleared->driver_id);
  EXPECT_FALSE(cleared->enabled);

  auto set = decode_json<UpdateAgentRequest>(
      json_request(kJson, R"({"description":"","sandbox_config":{},"driver_id":5,"system_prompt":"p"})"));
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->description.is_set());
  EXPECT_EQ(set->description.value(), "");
  ASSERT_TRUE(set->sandbox_config.is_set());
  EXPECT_EQ(set->sandbox_config.value(), nlohmann::json::object());
  // driver_id holds raw JSON, so the number 5 is accepted as it came.
  EXPECT_EQ(set->driver_id, nlohmann::json(5));
  EXPECT_EQ(set->system_prompt.value(), "p");

  auto empty = decode_json<UpdateProjectRequest>(json_request(kJson, "{}"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->name || empty->path || empty->settings);
}

// Every field of the sync record is optional, so both {} and [] decode. The record's field names
// are camelCase on the wire.
TEST(DecodeBody, WorkerRecords) {
  auto idle = decode_json<WorkerSyncRequest>(json_request(kJson, "{}"));
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->session_state || idle->session_result);
  EXPECT_TRUE(decode_json<WorkerSyncRequest>(json_request(kJson, "[]")));

  auto sync = decode_json<WorkerSyncRequest>(json_request(
      kJson,
      R"({"sessionState":{"sessionId":"s1","status":"running"},"sessionResult":{"sessionId":"s2","turnMessages":[{"msgSeq":3,"payload":{"x":[true]}}],"errorKind":"cancelled","stderr":"oops","hasPendingTurn":true}})"));
  ASSERT_TRUE(sync) << sync.error().body;
  ASSERT_TRUE(sync->session_state);
  EXPECT_EQ(sync->session_state->session_id, "s1");
  EXPECT_FALSE(sync->session_state->agent_session_id);
  ASSERT_TRUE(sync->session_result);
  const auto& result = *sync->session_result;
  EXPECT_EQ(result.session_id, "s2");
  ASSERT_EQ(result.turn_messages.size(), 1U);
  EXPECT_EQ(result.turn_messages[0].msg_seq, 3);
  EXPECT_EQ(result.turn_messages[0].payload, nlohmann::json::parse(R"({"x":[true]})"));
  EXPECT_EQ(result.error_kind, "cancelled");
  EXPECT_EQ(result.stderr_text, "oops");
  EXPECT_TRUE(result.has_pending_turn);

  auto event = decode_json<WorkerMessageRequest>(
      json_request(kJson, R"({"sessionId":"s","executionId":"e","msgSeq":0,"payload":"text"})"));
  ASSERT_TRUE(event);
  // ephemeral defaults to false when the key is left out, and payload takes any JSON, here a bare
  // string.
  EXPECT_FALSE(event->ephemeral);
  EXPECT_EQ(event->payload, nlohmann::json("text"));
}

// Text decoding gives the cause alone, with neither the kParse/kShape prefix nor a field path, and
// the id field accepts null as absent.
TEST(DecodeText, JsonRpcRequestMessagesCarryNoPath) {
  EXPECT_EQ(decode_json_text<JsonRpcRequest>("abc").error(), "expected value at line 1 column 1");
  EXPECT_EQ(decode_json_text<JsonRpcRequest>(R"({"jsonrpc":"2.0"})").error(),
            "missing field `method` at line 1 column 17");
  EXPECT_EQ(decode_json_text<JsonRpcRequest>(R"({"jsonrpc":2.0,"method":"x"})").error(),
            "invalid type: floating point `2.0`, expected a string at line 1 column 14");
  auto ok = decode_json_text<JsonRpcRequest>(R"({"jsonrpc":"2.0","method":"GetTask","id":null,"params":{"a":1}})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->id);
  EXPECT_EQ(ok->params, nlohmann::json({{"a", 1}}));
}

TEST(DecodeBody, NulInTextIsTheClientsError) {
  const std::string cause = "text must not contain a NUL character (U+0000)";
  const BodyCase cases[] = {
      {"object form", body_outcome<CreateProjectRequest>, kJson, R"({"name":"a\u0000b","path":"/"})", 400,
       s(kShape, "name: " + cause + " at line 1 column 18")},
      {"array form", body_outcome<CreateProjectRequest>, kJson, R"(["n","/\u0000"])", 400,
       s(kShape, "[1]: " + cause + " at line 1 column 14")},
      {"list element", body_outcome<PutPageRequest>, kJson, R"({"title":"t","body":"","tags":["a","\u0000"]})", 400,
       s(kShape, "tags[1]: " + cause + " at line 1 column 43")},
      {"optional text", body_outcome<SubscriptionRequest>, kJson, R"({"subscriber":"s","tag_name":"\u0000"})", 400,
       s(kShape, "tag_name: " + cause + " at line 1 column 37")},
      // A body that is malformed further on is refused as malformed.
      {"malformed after", body_outcome<CreateProjectRequest>, kJson, R"({"name":"\u0000","path":})", 400,
       s(kParse, "path: expected value at line 1 column 25")},
      {"wrong shape after", body_outcome<CreateProjectRequest>, kJson, R"({"name":"\u0000","path":1})", 400,
       s(kShape, "name: " + cause + " at line 1 column 16")},
      // Handlers take texts out of JSON values too.
      {"inside a JSON value", body_outcome<CreateAgentRequest>, kJson,
       R"({"name":"a","driver_id":"d","config":{"k":["\u0000"]}})", 400,
       s(kShape, "config.k[0]: " + cause + " at line 1 column 51")},
      {"key inside a JSON value", body_outcome<CreateAgentRequest>, kJson,
       R"({"name":"a","driver_id":"d","config":{"\u0000":1}})", 400,
       s(kShape, "config.?: " + cause + " at line 1 column 46")},
      {"JSON value field", body_outcome<UpdateAgentRequest>, kJson, R"({"driver_id":"\u0000"})", 400,
       s(kShape, "driver_id: " + cause + " at line 1 column 21")},
      {"unknown key", body_outcome<CreateProjectRequest>, kJson, R"({"name":"n","path":"/","x\u0000":"\u0000"})", 0,
       ""},
      // The worker's texts carry agent output as it came.
      {"worker record", body_outcome<WorkerSyncRequest>, kJson, R"({"sessionResult":{"sessionId":"s","stderr":"\u0000"}})",
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome got = c.run(c.content_type, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.text, c.text);
  }
  // The worker's stderr keeps the NUL byte, so the result holds the three bytes a, NUL, b.
  auto worker = decode_json<WorkerSyncRequest>(
      json_request(kJson, R"({"sessionResult":{"sessionId":"s","stderr":"a\u0000b"}})"));
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->session_result->stderr_text, std::string("a\0b", 3));

  // JSON-RPC text is decoded without the NUL check, so the method name keeps its NUL.
  auto rpc = decode_json_text<JsonRpcRequest>(R"({"jsonrpc":"2.0","method":"x\u0000","id":1})");
  ASSERT_TRUE(rpc);
  EXPECT_EQ(rpc->method, std::string("x\0", 2));

  const auto query = decode_query<ListExecutionsQuery>("status=working&project_id=a%00");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error(), (Rejection{400, "Failed to deserialize query string: project_id: " + cause}));
  // The slug carries a raw NUL byte, since path parameters arrive already decoded.
  const auto path = decode_path<WikiRevisionPath>({{"project_id", "p"}, {"slug", std::string("a\0", 2)}, {"rev", "1"}});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), (Rejection{400, "Invalid URL: slug: " + cause}));
}

// Numeric ids are written back with their original text, even when the number would not fit in a
// double or when its form would normally be rewritten, such as "-0" or "1.50". Other ids are
// written as nlohmann::json dumps them, so object keys come out sorted rather than in the order
// they arrived.
TEST(DecodeText, JsonRpcIdNumbersKeepTheirText) {
  for (const char* id : {"123456789012345678901234567890", "-0", "1.50", "1E+400", "-2e-400"}) {
    auto rpc = decode_json_text<JsonRpcRequest>(std::string(R"({"jsonrpc":"2.0","method":"m","id":)") + id + "}");
    ASSERT_TRUE(rpc) << id;
    ASSERT_TRUE(rpc->id) << id;
    support::JsonWriter w;
    rpc->id->write(w);
    EXPECT_EQ(w.str(), id);
  }
  for (const char* id : {R"("aé")", R"({"b":1,"a":[2]})", "true"}) {
    auto rpc = decode_json_text<JsonRpcRequest>(std::string(R"({"jsonrpc":"2.0","method":"m","id":)") + id + "}");
    ASSERT_TRUE(rpc) << id;
    support::JsonWriter w;
    rpc->id->write(w);
    EXPECT_EQ(w.str(), nlohmann::json::parse(id).dump()) << id;
  }
}

// Same reduction as body_outcome, for query strings.
template <class R>
Outcome query_outcome(std::string_view query) {
  auto decoded = decode_query<R>(query);
  if (decoded) return {};
  return {decoded.error().status, decoded.error().body};
}

// "+" is decoded to a space before the number is read, so "+5" fails while "%2B5" gives 5. A
// duplicate key is refused before its value is looked at. Booleans accept only lowercase true or
// false. Unknown keys and empty pairs such as "&&" are ignored. Number errors name no field, but
// missing and duplicate fields do.
TEST(DecodeQuery, RejectionsAndTheirTexts) {
  constexpr std::string_view kPrefix = "Failed to deserialize query string: ";
  struct Case {
    const char* label;
    Outcome (*run)(std::string_view);
    std::string_view query;
    std::string text;  // empty: decodes
  };
  const Case cases[] = {
      {"missing required", query_outcome<ListMessagesQuery>, "since_id=4", s(kPrefix, "missing field `session_id`")},
      {"missing required, no query", query_outcome<ListSubscriptionsQuery>, "", s(kPrefix, "missing field `subscriber`")},
      {"not a number", query_outcome<ListMessagesQuery>, "session_id=s&since_id=x",
       s(kPrefix, "invalid digit found in string")},
      {"empty number", query_outcome<ListMessagesQuery>, "session_id=s&since_id=",
       s(kPrefix, "cannot parse integer from empty string")},
      {"literal plus is a space", query_outcome<ListMessagesQuery>, "session_id=s&since_id=+5",
       s(kPrefix, "invalid digit found in string")},
      {"encoded plus", query_outcome<ListMessagesQuery>, "session_id=s&since_id=%2B5", ""},
      {"sign alone", query_outcome<ListExecutionsQuery>, "limit=-", s(kPrefix, "invalid digit found in string")},
      {"too large", query_outcome<ListExecutionsQuery>, "limit=9223372036854775808",
       s(kPrefix, "number too large to fit in target type")},
      {"too small", query_outcome<ListExecutionsQuery>, "offset=-9223372036854775809",
       s(kPrefix, "number too small to fit in target type")},
      {"duplicate", query_outcome<ListExecutionsQuery>, "limit=1&limit=1", s(kPrefix, "duplicate field `limit`")},
      {"duplicate checked before value", query_outcome<ListExecutionsQuery>, "limit=1&limit=x",
       s(kPrefix, "duplicate field `limit`")},
      {"boolean capital", query_outcome<WorktreeDiffQuery>, "stat=TRUE",
       s(kPrefix, "provided string was not `true` or `false`")},
      {"boolean digit", query_outcome<WorktreeDiffQuery>, "stat=1",
       s(kPrefix, "provided string was not `true` or `false`")},
      {"other keys ignored", query_outcome<ListSessionsQuery>, "_=123&&cache=x&status=working", ""},
  };
  // An empty expected text means the query must decode; every refusal is 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome got = c.run(c.query);
    if (c.text.empty()) {
      EXPECT_EQ(got.status, 0) << got.text;
    } else {
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.text, c.text);
    }
  }
}

// An empty query leaves every optional out, and "status=" gives an empty string rather than
// absence. Keys are percent-decoded too, so st%61tus matches status. A byte that is not UTF-8 is
// replaced rather than refused, as the expected bytes show, and leading zeros are accepted, so 007
// reads 7.
TEST(DecodeQuery, Values) {
  auto none = decode_query<ListSessionsQuery>("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->status || none->execution_id);

  auto empty = decode_query<ListSessionsQuery>("status=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, "");

  auto decoded = decode_query<ListExecutionsQuery>("st%61tus=a+b%20c&project_id=%FF&limit=-2&offset=007");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->status, "a b c");
  EXPECT_EQ(decoded->project_id, "\xEF\xBF\xBD");
  EXPECT_EQ(decoded->limit, -2);
  EXPECT_EQ(decoded->offset, 7);

  auto stat = decode_query<WorktreeDiffQuery>("stat=true");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->stat, true);
  EXPECT_FALSE(stat->base);
}

// Path integers accept leading zeros and a minus sign but no fraction, and unlike query values,
// invalid UTF-8 in a path parameter is refused.
TEST(DecodePath, ValuesAndRejections) {
  auto rev = decode_path<WikiRevisionPath>({{"project_id", "p"}, {"slug", "a b"}, {"rev", "007"}});
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->slug, "a b");
  EXPECT_EQ(rev->rev, 7);
  auto negative = decode_path<WikiRevisionPath>({{"project_id", "p"}, {"slug", "s"}, {"rev", "-3"}});
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->rev, -3);

  struct Case {
    PathParams params;
    std::string text;
  };
  const Case cases[] = {
      {{{"project_id", "p"}, {"slug", "s"}, {"rev", "3.0"}},
       "Invalid URL: Cannot parse `rev` with value `3.0` to a `i64`"},
      {{{"project_id", "p"}, {"slug", "s"}, {"rev", "abc"}},
       "Invalid URL: Cannot parse `rev` with value `abc` to a `i64`"},
      {{{"project_id", "p"}, {"rev", "1"}}, "Invalid URL: missing field `slug`"},
      {{{"project_id", "p"}, {"slug", "s"}, {"slug", "t"}, {"rev", "1"}}, "Invalid URL: duplicate field `slug`"},
      {{{"project_id", "p"}, {"slug", "\xff"}, {"rev", "1"}}, "Invalid URL: Invalid UTF-8 in `slug`"},
  };
  for (const auto& c : cases) {
    auto got = decode_path<WikiRevisionPath>(c.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 400);
    EXPECT_EQ(got.error().body, c.text);
  }
}

// These helpers build the fixed texts for a body that cannot be buffered; to_response carries the
// status and text over into the HTTP answer.
TEST(Rejection, BufferingTexts) {
  EXPECT_EQ(body_too_large(), (Rejection{413, "Failed to buffer the request body: length limit exceeded"}));
  EXPECT_EQ(body_unreadable("connection reset"),
            (Rejection{400, "Failed to buffer the request body: connection reset"}));
  const Response r = missing_json_content_type().to_response();
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
}

// Under /api, a body that is too large and has no JSON content type gets the 415 that a small body
// would get. Any other target, including /apix, which only shares the prefix, gets 413 whatever
// its type.
TEST(Rejection, OversizedBodyOfTheRestApiIsJudgedByItsContentTypeFirst) {
  struct Case {
    std::string_view target;
    std::optional<std::string_view> content_type;
    int status;
  };
  const Case cases[] = {
      {"/api/projects", "text/plain", 415},
      {"/api/projects", std::nullopt, 415},
      {"/api/projects?x=1", "application/json; charset=utf-8", 413},
      {"/rpc", "text/plain", 413},  // takes its body as text, whatever the type
      {"/mcp", std::nullopt, 413},
      {"/apix", "text/plain", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req = json_request(c.content_type, "");
    req.target = std::string(c.target);
    EXPECT_EQ(body_over_limit(req).status, c.status);
  }
  // json_request targets "/", which is outside /api, so the oversized answer is the plain 413.
  EXPECT_EQ(body_over_limit(json_request("text/plain", "")), body_too_large());
}

// Over the wire: the server stops reading at the limit and answers as a small
// body without a JSON content type would have been answered.
TEST(Rejection, OversizedBodyOverTheWire) {
  // Each case sends a raw request to the real server and declares or streams one byte more than
  // kBodyLimit.
  lwtest::InProcessServer server(
      [](std::uint16_t port) { return create_app(lwtest::test_state(port), false, port); });
  const std::string length = std::to_string(kBodyLimit + 1);
  struct Case {
    const char* label;
    std::string head;
    int status;
    std::string text;
  };
  const std::string expected_415 = "Expected request with `Content-Type: application/json`";
  const std::string expected_413 = "Failed to buffer the request body: length limit exceeded";
  const Case cases[] = {
      {"declared, text/plain", "Content-Type: text/plain\r\nContent-Length: " + length, 415, expected_415},
      {"declared, no content type", "Content-Length: " + length, 415, expected_415},
      {"declared, JSON", "Content-Type: application/json\r\nContent-Length: " + length, 413, expected_413},
      {"chunked, text/plain", "Content-Type: text/plain\r\nTransfer-Encoding: chunked", 415, expected_415},
      {"chunked, JSON", "Content-Type: application/json\r\nTransfer-Encoding: chunked", 413, expected_413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    lwtest::HttpClient client("127.0.0.1", server.port());
    std::string request = "POST /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.head + "\r\n\r\n";
    // Chunks are 64 KiB ("10000" in hex). The loop sends them until more than kBodyLimit bytes
    // have gone out, then closes the body with the zero-length chunk.
    if (c.head.find("chunked") != std::string::npos) {
      // Sent whole, past the limit, so the server refuses it while reading.
      const std::string chunk(64 * 1024, ' ');
      for (std::size_t sent = 0; sent <= kBodyLimit; sent += chunk.size()) request += "10000\r\n" + chunk + "\r\n";
      request += "0\r\n\r\n";
    }  // a declared length is judged from the head alone: no body byte is sent
    client.send(request);
    const auto r = client.read_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  // The same route with a small body of the wrong type answers alike.
  lwtest::HttpClient client("127.0.0.1", server.port());
  // A small body of the wrong type gets the same 415 text as the oversized ones.
  const auto small = client.request("POST", "/api/projects", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(small.status, 415);
  EXPECT_EQ(small.body, expected_415);
}

// parse_document reads one standalone document. Integers beyond the 64-bit range become floating
// point, -0 becomes 0, and a repeated key keeps its last value. Errors carry no prefix or path. In
// the last case the two spaces, the quoted key, the colon and a space put the end of "nul" at
// column 11.
TEST(ParseDocument, WholeDocumentsOnly) {
  EXPECT_EQ(parse_document(" [1, -2, 2.5, -0, 18446744073709551616] ").value(),
            nlohmann::json::parse("[1, -2, 2.5, 0, 18446744073709551616.0]"));
  EXPECT_EQ(parse_document(R"({"a":1,"a":2})").value(), nlohmann::json({{"a", 2}}));
  EXPECT_EQ(parse_document("1 2").error(), "trailing characters at line 1 column 3");
  EXPECT_EQ(parse_document("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_document("[1,]").error(), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse_document("[01]").error(), "invalid number at line 1 column 3");
  EXPECT_EQ(parse_document("\"\\ud800x\"").error(), "unexpected end of hex escape at line 1 column 8");
  EXPECT_EQ(parse_document("tru").error(), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(parse_document("{\n  \"a\": nul }").error(), "expected ident at line 2 column 11");
}

}  // namespace
}  // namespace scheduler::app::decode
