// Navigation lives entirely in the URL fragment, so the server only ever has
// to answer index.html and the console keeps working behind any path prefix.

export type Section = "home" | "executions" | "projects" | "agents" | "wiki" | "settings";
export type Mode = "view" | "new" | "edit";

export interface Route {
  section: Section;
  mode: Mode;
  executionId?: string;
  projectId?: string;
  agentId?: string;
  wikiPage?: { projectId: string; slug: string };
}

const HOME: Route = { section: "home", mode: "view" };

function decode(part: string): string {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

export function parseRoute(fragment: string): Route {
  const path = fragment.split("?")[0].replace(/^[#/]+/, "");
  const parts = path.split("/").map(decode);
  const [head, a, b, ...rest] = parts;
  if (rest.length > 0) return HOME;
  switch (head) {
    case "executions":
      if (a === undefined) return { section: "executions", mode: "view" };
      if (a === "new" && b === undefined) return { section: "executions", mode: "new" };
      return HOME;
    case "execution":
      if (a && b === undefined) return { section: "executions", mode: "view", executionId: a };
      return HOME;
    case "projects":
    case "agents": {
      const idKey = head === "projects" ? "projectId" : "agentId";
      if (a === undefined) return { section: head, mode: "view" };
      if (a === "new" && b === undefined) return { section: head, mode: "new" };
      if (!a) return HOME;
      if (b === undefined) return { section: head, mode: "view", [idKey]: a };
      if (b === "edit") return { section: head, mode: "edit", [idKey]: a };
      return HOME;
    }
    case "wiki":
      if (a === undefined) return { section: "wiki", mode: "view" };
      if (a && b && rest.length === 0) {
        return { section: "wiki", mode: "view", wikiPage: { projectId: a, slug: b.toLowerCase() } };
      }
      return HOME;
    case "settings":
      return a === undefined ? { section: "settings", mode: "view" } : HOME;
    default:
      return HOME;
  }
}

export const fragments = {
  home: () => "",
  executions: () => "executions",
  newExecution: () => "executions/new",
  execution: (id: string) => `execution/${encodeURIComponent(id)}`,
  projects: () => "projects",
  newProject: () => "projects/new",
  project: (id: string) => `projects/${encodeURIComponent(id)}`,
  editProject: (id: string) => `projects/${encodeURIComponent(id)}/edit`,
  agents: () => "agents",
  newAgent: () => "agents/new",
  agent: (id: string) => `agents/${encodeURIComponent(id)}`,
  editAgent: (id: string) => `agents/${encodeURIComponent(id)}/edit`,
  wiki: () => "wiki",
  wikiPage: (projectId: string, slug: string) =>
    `wiki/${encodeURIComponent(projectId)}/${encodeURIComponent(slug)}`,
  settings: () => "settings",
};

export function href(fragment: string): string {
  return `#/${fragment}`;
}

export function currentFragment(): string {
  return window.location.hash;
}

export function navigate(fragment: string): void {
  window.location.hash = `/${fragment}`;
}

// The list column is shown by default where the section is a list of things.
export function sidebarDefault(section: Section): boolean {
  return section === "executions" || section === "projects" || section === "agents";
}
