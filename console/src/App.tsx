import {
  lazy,
  Suspense,
  useCallback,
  useEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import { useQuery } from "@tanstack/react-query";
import { api } from "./lib/api";
import { keys } from "./lib/queries";
import { fragments, href, parseRoute, sidebarDefault, type Route, type Section } from "./lib/routes";
import { hasUnsavedChanges, installUnloadWarning, LEAVE_QUESTION } from "./lib/guard";
import { applyTheme, loadTheme, storeTheme, type Theme } from "./lib/theme";
import {
  MAIN_SPLIT_MAX,
  MAIN_SPLIT_MIN,
  parseMainSplit,
  readString,
  storageKeys,
  writeString,
} from "./lib/storage";
import { AgentDetail, AgentForm, AgentList, AgentsHome } from "./views/Agents";
import { ProjectDetail, ProjectForm, ProjectList, ProjectsHome } from "./views/Projects";
import { SettingsView } from "./views/Settings";
import { Loading } from "./components/ui";
import { DecisionsPanel, DecisionsProvider, DecisionsToggle } from "./executions/Decisions";
import { Dashboard, ExecutionsList } from "./executions/Lists";
import { NewExecutionForm } from "./executions/NewExecution";
import { ExecutionView } from "./executions/ExecutionView";

// The wiki carries the markdown renderer; it is fetched when first opened.
const WikiView = lazy(() => import("./views/Wiki").then((m) => ({ default: m.WikiView })));

export const PRODUCT_NAME = "Loomwright";

// Follows the fragment; leaving a form with unsaved changes asks first and a
// refusal puts the previous fragment back.
function useRoute(): Route {
  const [fragment, setFragment] = useState(() => window.location.hash);
  const previous = useRef(fragment);
  useEffect(() => {
    const onHashChange = () => {
      const next = window.location.hash;
      if (next === previous.current) return;
      if (hasUnsavedChanges() && !window.confirm(LEAVE_QUESTION)) {
        window.history.replaceState(null, "", previous.current || window.location.pathname);
        return;
      }
      previous.current = next;
      setFragment(next);
    };
    window.addEventListener("hashchange", onHashChange);
    const removeUnload = installUnloadWarning();
    return () => {
      window.removeEventListener("hashchange", onHashChange);
      removeUnload();
    };
  }, []);
  return parseRoute(fragment);
}

const NAV: { section: Section; label: string; fragment: string; icon: string }[] = [
  { section: "home", label: "Home", fragment: fragments.home(), icon: "⌂" },
  { section: "executions", label: "Executions", fragment: fragments.executions(), icon: "▶" },
  { section: "projects", label: "Projects", fragment: fragments.projects(), icon: "▦" },
  { section: "agents", label: "Agents", fragment: fragments.agents(), icon: "◉" },
  { section: "wiki", label: "Wiki", fragment: fragments.wiki(), icon: "✎" },
  { section: "settings", label: "Settings", fragment: fragments.settings(), icon: "⚙" },
];

function useTheme(): [Theme, () => void] {
  const [theme, setTheme] = useState<Theme>(loadTheme);
  useEffect(() => applyTheme(theme), [theme]);
  const toggle = useCallback(() => {
    setTheme((t) => {
      const next = t === "dark" ? "light" : "dark";
      storeTheme(next);
      return next;
    });
  }, []);
  return [theme, toggle];
}

function Splitter({ value, onChange }: { value: number; onChange: (v: number) => void }) {
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.key === "ArrowLeft") onChange(Math.max(MAIN_SPLIT_MIN, value - 1));
    if (e.key === "ArrowRight") onChange(Math.min(MAIN_SPLIT_MAX, value + 1));
  };
  const onPointerDown = (e: React.PointerEvent) => {
    const container = (e.currentTarget as HTMLElement).parentElement;
    if (!container) return;
    const rect = container.getBoundingClientRect();
    const move = (ev: PointerEvent) => {
      const percent = ((ev.clientX - rect.left) / rect.width) * 100;
      onChange(Math.round(Math.min(MAIN_SPLIT_MAX, Math.max(MAIN_SPLIT_MIN, percent))));
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return (
    <div
      className="splitter"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize list column"
      aria-valuemin={MAIN_SPLIT_MIN}
      aria-valuemax={MAIN_SPLIT_MAX}
      aria-valuenow={value}
      tabIndex={0}
      onKeyDown={onKey}
      onPointerDown={onPointerDown}
    />
  );
}

function Home() {
  const projects = useQuery({ queryKey: keys.projects(), queryFn: api.projects });
  const agents = useQuery({ queryKey: keys.agents(), queryFn: api.agents });
  const servers = useQuery({ queryKey: keys.mcpServers(), queryFn: api.mcpServers });
  const card = (label: string, count: number | undefined, fragment: string, action: string, actionFragment: string) => (
    <div className="card">
      <h2>{label}</h2>
      <p className="count">{count ?? "–"}</p>
      <div className="actions">
        <a className="button" href={href(fragment)}>
          Open
        </a>
        <a className="button primary" href={href(actionFragment)}>
          {action}
        </a>
      </div>
    </div>
  );
  return (
    <div className="home">
      <h1>{PRODUCT_NAME}</h1>
      <p className="muted">Orchestrate coding agents across your projects and keep what they learn.</p>
      <div className="cards">
        {card("Projects", projects.data?.length, fragments.projects(), "Register project", fragments.newProject())}
        {card("Agents", agents.data?.length, fragments.agents(), "Add agent", fragments.newAgent())}
        {card("MCP servers", servers.data?.length, fragments.settings(), "Manage", fragments.settings())}
      </div>
      <Dashboard />
    </div>
  );
}

function mainContent(route: Route): ReactNode {
  switch (route.section) {
    case "executions":
      if (route.mode === "new") return <NewExecutionForm key={window.location.hash} />;
      if (route.executionId) return <ExecutionView key={route.executionId} executionId={route.executionId} />;
      return <Dashboard />;
    case "projects":
      if (route.mode === "new") return <ProjectForm />;
      if (route.mode === "edit" && route.projectId) return <ProjectForm key={route.projectId} projectId={route.projectId} />;
      if (route.projectId) return <ProjectDetail key={route.projectId} projectId={route.projectId} />;
      return <ProjectsHome />;
    case "agents":
      if (route.mode === "new") return <AgentForm />;
      if (route.mode === "edit" && route.agentId) return <AgentForm key={route.agentId} agentId={route.agentId} />;
      if (route.agentId) return <AgentDetail key={route.agentId} agentId={route.agentId} />;
      return <AgentsHome />;
    case "wiki":
      return (
        <Suspense fallback={<Loading />}>
          <WikiView page={route.wikiPage} />
        </Suspense>
      );
    case "settings":
      return <SettingsView />;
    default:
      return <Home />;
  }
}

export function App() {
  return (
    <DecisionsProvider>
      <Shell />
    </DecisionsProvider>
  );
}

function Shell() {
  const route = useRoute();
  const [theme, toggleTheme] = useTheme();
  const [sidebar, setSidebar] = useState<{ section: Section; open: boolean }>({
    section: route.section,
    open: sidebarDefault(route.section),
  });
  const sidebarOpen = sidebar.section === route.section ? sidebar.open : sidebarDefault(route.section);
  const [split, setSplit] = useState(() => parseMainSplit(readString(storageKeys.mainSplit)));
  const changeSplit = (value: number) => {
    setSplit(value);
    writeString(storageKeys.mainSplit, String(value));
  };

  const list =
    route.section === "executions" ? (
      <ExecutionsList selectedId={route.executionId} />
    ) : route.section === "projects" ? (
      <ProjectList selectedId={route.projectId} />
    ) : route.section === "agents" ? (
      <AgentList selectedId={route.agentId} />
    ) : null;
  const showList = list !== null && sidebarOpen;

  return (
    <div className="shell">
      <a className="skip-link" href="#main">
        Skip to content
      </a>
      <nav className="rail" aria-label="Sections">
        <span className="brand" aria-hidden="true">
          L
        </span>
        {NAV.map((item) => (
          <a
            key={item.section}
            href={href(item.fragment)}
            className="rail-item"
            aria-current={route.section === item.section ? "page" : undefined}
            onClick={(e) => {
              if (
                route.section === item.section &&
                (item.section === "projects" || item.section === "agents" || item.section === "executions")
              ) {
                e.preventDefault();
                setSidebar({ section: item.section, open: !sidebarOpen });
              }
            }}
          >
            <span className="rail-icon" aria-hidden="true">
              {item.icon}
            </span>
            <span className="rail-label">{item.label}</span>
          </a>
        ))}
        <DecisionsToggle className="rail-item rail-decisions" />
        <button
          type="button"
          className="rail-item theme-toggle"
          onClick={toggleTheme}
          aria-label={theme === "dark" ? "Activate light theme" : "Activate dark theme"}
          title={theme === "dark" ? "Activate light theme" : "Activate dark theme"}
        >
          <span className="rail-icon" aria-hidden="true">
            {theme === "dark" ? "☀" : "☾"}
          </span>
          <span className="rail-label">Theme</span>
        </button>
      </nav>
      <div className="workspace" style={{ ["--split" as string]: `${split}%` }}>
        {showList && (
          <>
            <div className="list-pane">{list}</div>
            <Splitter value={split} onChange={changeSplit} />
          </>
        )}
        <main id="main" className="main-pane" tabIndex={-1}>
          {mainContent(route)}
        </main>
        <DecisionsPanel />
      </div>
    </div>
  );
}
