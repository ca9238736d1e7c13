/*
 * Describes, for each catalogue request body, which JSON key fills which member, so the shared
 * decoder in app/decode can fill the struct from a request. Each record() keeps its field array
 * and its RecordDesc as function-local static constexpr objects. They are built at compile time,
 * so nothing is built per request and the returned reference stays valid for the whole program.
 * Keys are the snake_case member names. None of these descriptors passes a NulInText argument,
 * unlike the worker-protocol records, so they take the descriptor's default.
 */
#include "api/records/catalogue.hpp"

namespace scheduler::api {

namespace decode = app::decode;

// A member missing from this list gets no key through this descriptor, so a new member of the
// struct needs an entry here as well.
const decode::RecordDesc& CreateAgentRequest::record() {
  using R = CreateAgentRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::name>("name"),
      decode::field<&R::description>("description"),
      decode::field<&R::driver_id>("driver_id"),
      decode::field<&R::config>("config"),
      decode::field<&R::sandbox_config>("sandbox_config"),
      decode::field<&R::system_prompt>("system_prompt"),
  };
  static constexpr decode::RecordDesc desc{"CreateAgentRequest", fields};
  return desc;
}

// The patch body lists the create body's keys plus enabled. driver_id stays listed so that the
// handler can see it was sent and refuse the change.
const decode::RecordDesc& UpdateAgentRequest::record() {
  using R = UpdateAgentRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::name>("name"),
      decode::field<&R::description>("description"),
      decode::field<&R::driver_id>("driver_id"),
      decode::field<&R::config>("config"),
      decode::field<&R::sandbox_config>("sandbox_config"),
      decode::field<&R::enabled>("enabled"),
      decode::field<&R::system_prompt>("system_prompt"),
  };
  static constexpr decode::RecordDesc desc{"UpdateAgentRequest", fields};
  return desc;
}

// Create and patch bodies of a driver share these three keys and differ only in member types. On a
// patch, platform is taken as any JSON value so that any value can be refused.
const decode::RecordDesc& CreateDriverRequest::record() {
  using R = CreateDriverRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::name>("name"),
      decode::field<&R::platform>("platform"),
      decode::field<&R::config>("config"),
  };
  static constexpr decode::RecordDesc desc{"CreateDriverRequest", fields};
  return desc;
}

const decode::RecordDesc& UpdateDriverRequest::record() {
  using R = UpdateDriverRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::name>("name"),
      decode::field<&R::platform>("platform"),
      decode::field<&R::config>("config"),
  };
  static constexpr decode::RecordDesc desc{"UpdateDriverRequest", fields};
  return desc;
}

// A new project names only its name and path; settings appear only in the patch record below.
const decode::RecordDesc& CreateProjectRequest::record() {
  using R = CreateProjectRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::name>("name"),
      decode::field<&R::path>("path"),
  };
  static constexpr decode::RecordDesc desc{"CreateProjectRequest", fields};
  return desc;
}

const decode::RecordDesc& UpdateProjectRequest::record() {
  using R = UpdateProjectRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::name>("name"),
      decode::field<&R::path>("path"),
      decode::field<&R::settings>("settings"),
  };
  static constexpr decode::RecordDesc desc{"UpdateProjectRequest", fields};
  return desc;
}

// Pool and attachment bodies each carry one id, under the key named here.
const decode::RecordDesc& AddProjectAgentRequest::record() {
  using R = AddProjectAgentRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::agent_id>("agent_id"),
  };
  static constexpr decode::RecordDesc desc{"AddProjectAgentRequest", fields};
  return desc;
}

const decode::RecordDesc& AddProjectMcpServerRequest::record() {
  using R = AddProjectMcpServerRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::mcp_server_id>("mcp_server_id"),
  };
  static constexpr decode::RecordDesc desc{"AddProjectMcpServerRequest", fields};
  return desc;
}

const decode::RecordDesc& CreateMcpServerRequest::record() {
  using R = CreateMcpServerRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::name>("name"),
      decode::field<&R::transport_type>("transport_type"),
      decode::field<&R::config>("config"),
  };
  static constexpr decode::RecordDesc desc{"CreateMcpServerRequest", fields};
  return desc;
}

// Same three keys as the create record above, but here each member is optional.
const decode::RecordDesc& UpdateMcpServerRequest::record() {
  using R = UpdateMcpServerRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::name>("name"),
      decode::field<&R::transport_type>("transport_type"),
      decode::field<&R::config>("config"),
  };
  static constexpr decode::RecordDesc desc{"UpdateMcpServerRequest", fields};
  return desc;
}

const decode::RecordDesc& UpdateConfigRequest::record() {
  using R = UpdateConfigRequest;
  static constexpr decode::FieldDesc fields[] = {
      decode::field<&R::name>("name"),
      decode::field<&R::value>("value"),
  };
  static constexpr decode::RecordDesc desc{"UpdateConfigRequest", fields};
  return desc;
}

}  // namespace scheduler::api
