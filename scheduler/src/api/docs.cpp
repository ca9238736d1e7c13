/*
 * Holds a fixed Markdown reference for agents and serves it as text. The text covers sending and
 * reading messages, listing the agent configs and the live sessions of an execution, and reading,
 * writing, searching and deleting wiki pages and their revisions. It also covers reading
 * executions, their events and sessions, and gives shell examples. The examples read the API base,
 * session, execution and project ids from environment variables. reference() returns the constant
 * itself, and get_docs copies it into a response body without reading the state or the request.
 */
#include "api/docs.hpp"

namespace scheduler::api::docs {

namespace asio = boost::asio;

namespace {

// The custom raw-string delimiter lets the text hold quotes, backticks and parentheses unescaped;
// only the )DOC" sequence can end it.
constexpr std::string_view k_reference = R"DOC(# Loomwright REST API Reference

All endpoints require: `Authorization: Bearer $LOOMWRIGHT_SESSION_ID`
Base URL: `$LOOMWRIGHT_API_BASE`

## Messages

Send direct messages to coordinate with other agents in your execution.
You can message any agent whose hierarchical name you know — use Agent Discovery to find them.

### Send message
`POST /api/messages`
```json
{"to": "HIERARCHICAL_NAME", "parts": [{"text": "message text"}]}
```

### Read received messages
`GET /api/messages?session_id={session_id}&since_id={last_event_id}`
Returns messages you've received for the given session. Use `since_id` to poll for new messages.

## Agent Pool

Query the configured agent pool — the agent configs available for delegation in this execution.

### List agent configs
`GET /api/executions/{execution_id}/agents`
Returns agent configs (id, name, description, type) available for delegation.

## Running Sessions

Discover the live sessions (running agent instances) in your execution.

### List sessions in execution
`GET /api/executions/{execution_id}/sessions`
Returns all sessions with hierarchical names, agent types, roles, statuses, and parent relationships.

## Wiki

Read and write shared project knowledge. Use the wiki to publish your findings,
record design decisions, and check what other agents have already discovered.
Search before duplicating work.

### Create/update page
`PUT /api/projects/{project_id}/wiki/pages/{slug}`
```json
{"title": "Page Title", "body": "Page content", "revision_number": 0}
```
Include `revision_number` from the last read for optimistic concurrency. Omit for new pages.

### Read page
`GET /api/projects/{project_id}/wiki/pages/{slug}`
Returns page with current `revision_number`.

### List pages
`GET /api/projects/{project_id}/wiki/pages`

### Search wiki
`GET /api/projects/{project_id}/wiki/pages?q=search+terms`
Same endpoint as list, with `q` query param for BM25 full-text search.

### Delete page
`DELETE /api/projects/{project_id}/wiki/pages/{slug}`

### Page revisions
`GET /api/projects/{project_id}/wiki/pages/{slug}/revisions`

### Get specific revision
`GET /api/projects/{project_id}/wiki/pages/{slug}/revisions/{rev}`

## Executions

### Get execution status
`GET /api/executions/{execution_id}`

### List execution events
`GET /api/executions/{execution_id}/events`

## Sessions

### Get session
`GET /api/sessions/{session_id}`

## Examples

```bash
# Discover agent configs available for delegation
curl $LOOMWRIGHT_API_BASE/api/executions/$LOOMWRIGHT_EXECUTION_ID/agents \
  -H "Authorization: Bearer $LOOMWRIGHT_SESSION_ID"

# Discover running sessions (peer agents)
curl $LOOMWRIGHT_API_BASE/api/executions/$LOOMWRIGHT_EXECUTION_ID/sessions \
  -H "Authorization: Bearer $LOOMWRIGHT_SESSION_ID"

# Send a message to another agent
curl -X POST $LOOMWRIGHT_API_BASE/api/messages \
  -H "Authorization: Bearer $LOOMWRIGHT_SESSION_ID" \
  -H "Content-Type: application/json" \
  -d '{"to":"swift-falcon/bold-eagle","parts":[{"text":"auth module ready for review"}]}'

# Read a wiki page
curl $LOOMWRIGHT_API_BASE/api/projects/$LOOMWRIGHT_PROJECT_ID/wiki/pages/architecture \
  -H "Authorization: Bearer $LOOMWRIGHT_SESSION_ID"

# Search wiki
curl "$LOOMWRIGHT_API_BASE/api/projects/$LOOMWRIGHT_PROJECT_ID/wiki/pages?q=auth+design" \
  -H "Authorization: Bearer $LOOMWRIGHT_SESSION_ID"
```
)DOC";

}  // namespace

// A view of static storage, so it stays valid for the whole program.
std::string_view reference() { return k_reference; }

asio::awaitable<app::Response> get_docs(const app::AppState&, app::Request&) {
  // Built from an empty response rather than the JSON helper, so the content type can be set to
  // Markdown.
  app::Response r = app::Response::empty(200);
  // The charset is stated because the text contains non-ASCII characters such as the dashes.
  r.headers.add("content-type", "text/markdown; charset=utf-8");
  // The bytes are copied into each response; the constant itself is never changed.
  r.body.assign(k_reference);
  co_return r;
}

}  // namespace scheduler::api::docs
