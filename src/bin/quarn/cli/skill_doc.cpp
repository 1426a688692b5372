// The text agents read to learn how to drive this client; kept in one raw
// literal so that what is printed and installed is byte-for-byte what is here.
#include "cli/skill_doc.hpp"

namespace quarn {

namespace {

// The raw-string delimiter is `SKILL`, so the text must never contain the sequence `)SKILL"`.
// Everything between the delimiters, including the leading front matter and the final newline, is
// the document. `print_skill` trims its trailing whitespace and adds one newline, while
// `install_skill` writes it unchanged. Any command, flag or exit code named here is only text,
// checked against nothing in this file, so it must be kept in step with the CLI by hand.
constexpr std::string_view kSkillDocument = R"SKILL(---
name: quarn
description: >-
  Deploy and operate applications on the quarn platform with the quarn CLI.
  Use it whenever the user wants to ship a container image to a live HTTPS
  address, create or edit an app.toml, deploy, redeploy, roll back, scale or
  destroy an app, tail app logs, set app secrets, attach a custom domain or
  inspect deploy history. Trigger phrases: "quarn", "deploy this app",
  "ship it to quarn", "app.toml", "quarn app deploy", "quarn app status",
  "quarn app scale", "quarn app rollback", "quarn app secrets",
  "quarn app domains", "quarn app logs".
---

# quarn — the quarn PaaS CLI

`quarn` is the developer command line of the quarn platform. Think in Apps:
an App is a container image plus its configuration (env and secrets), a URL,
its logs and an immutable history of deployments. You never deal with pods,
load balancers, virtual NICs or security groups for an App; the platform
compiles all of that from the App's description.

Before anything else, make sure the CLI is installed:

```sh
command -v quarn || echo "quarn is missing"
```

If it is missing, do not improvise an install. Ask the user to run the
one-line installer themselves:

```sh
curl -fsSL https://get.quarn.dev | sh
```

## Authoritative, version-matched reference — check this before composing commands

The installed executable describes itself, and what it says beats this file
whenever the two disagree:

- `quarn cli skill` prints exactly this document, as shipped with the
  installed version (`quarn cli skill --install` writes it to the agent's
  skill directory; add `--dir DIR` to pick another one).
- `quarn <group> <verb> --help` lists one command's exact flags, defaults and
  positionals. Check it before using a flag you have not seen work.
- `quarn app sizes --json` gives the valid size names. They differ between
  deployments of the platform: never guess or reuse a size from memory.
- `quarn vm types --json` gives the valid `vm create --type` values.
- `quarn app logs --schema` prints the JSON Schema of a log row.
- `quarn --version` prints the client version; `quarn cli upgrade --check`
  tells whether a newer one is published.

## Agent contract (how to drive it non-interactively)

Sign-in:

- People run `quarn auth login` (a browser flow; `--no-browser` prints a URL
  to open on any device, and is chosen by itself over SSH).
- Agents and CI set `QUARN_API_TOKEN` to a service-account key instead. No
  browser is involved and the variable wins over any saved login.
- `quarn auth whoami --json` shows who is signed in and how.

Output:

- Pass `--json` on every call. On success stdout carries exactly one
  envelope line, `{"command":"app.deploy","data":{...},"ok":true}`. Commands
  that stream progress first print NDJSON event lines,
  `{"data":{...},"event":"app.deploy"}`, and the envelope comes last.
- On failure there is no envelope on stdout; stderr gets one line,
  `{"command":"app.deploy","error":{"code":"timeout","message":"..."},"ok":false}`.
- Parse the JSON. Never scrape the human text, which may change at any time.
- `--json` is global: it may stand before the group or after any word of the
  command, with one exception: `app run` takes every word after its command
  starts, so put `--json` before the command there.

Exit codes (the same with and without `--json`); branch on them:

| code | name | meaning |
|---|---|---|
| 0 | ok | success |
| 1 | failure | anything not covered below |
| 2 | usage | bad flags or values, invalid `app.toml`, or a refused confirmation |
| 3 | auth | not signed in, session expired, or not allowed |
| 4 | not_found | no such app, VM, database or project; no `app.toml` here |
| 5 | conflict | the resource exists or changed under you |
| 6 | deploy_failed | the app or VM reached the phase Failed |
| 7 | timeout | a wait passed its `--timeout` deadline |
| 8 | network | the API could not be reached |
| 9 | budget_exhausted | a log query hit its quota or scan budget |

The error message says what to do next; show it to the user rather than
guessing. `app deploy` is create-or-update, so running it again with the same
`app.toml` is safe. Other commands are not all safe to repeat: `app run`
starts a new job each time and `app rollback` mints a new deployment.

Destructive commands need `--yes`: `app destroy`, `vm destroy`,
`vm migrate` and `db destroy`. Without it `app destroy`, `vm destroy` and
`vm migrate` ask for confirmation on a terminal; in `--json` mode they refuse
with exit 2 instead of prompting. Pass `--yes` only when the user has clearly
asked for the destructive action.

## Context resolution (project & app)

Every command that touches an app works inside one project and one app:

- Project: `--project NAME`, else the `project` key of `./app.toml`, else the
  saved default set with `quarn projects use NAME`.
- App: `-a NAME` / `--app NAME`, else the `app` key of `./app.toml`.

The first source that is present decides, and a blank value is an error
rather than a fall-through. Only `app.toml` in the current directory is read
(no search of parent directories). Inside a directory with an `app.toml`,
plain `quarn app deploy` and `quarn app status` need no other arguments.

## The golden path

```sh
quarn app init --name web --image registry.example.com/acme/web:1.0.0 --port 8080
quarn app deploy --json     # create-or-update; streams events until converged
quarn app status --json     # phase, version, replicas ready and URL
quarn app open              # prints (or opens) the app's URL
quarn app logs -f --json    # NDJSON tail of the app's logs
```

`app init` only writes `app.toml`; it changes nothing on the server.
`quarn app launch` (same flags as `app init`, plus `--detach` and
`--timeout`) does init and deploy in one step. `app deploy` waits up to
`--timeout` (default `5m`) for the phase Running; `--detach` returns as soon
as the deploy is accepted. Exit 6 means the deploy failed, exit 7 that the
wait ran out (the deploy may still converge: check `quarn app status --json`).

## app.toml (the deploy spec)

```toml
app = "web"                  # required: the app's name
project = "acme"             # optional: else --project or the saved context
kind = "web"                 # web (default), worker or cron

[deploy]
image = "registry.example.com/acme/web:1.0.0"   # required; nothing is built from source

[http]
port = 8080                  # the port the container listens on (web apps)

[http.checks]
path = "/healthz"            # health-check request path
interval = "10s"
timeout = "2s"

[env]                        # plain, non-secret values only
LOG_LEVEL = "info"

[scale]
replicas = 2
size = "SIZE"                # a name from `quarn app sizes --json`

[network]
network = "default"          # network name or id
security_groups = ["web-ingress"]

[cron]                       # cron apps only
schedule = "0 3 * * *"
command = ["bin/nightly-report"]
```

- The image may live in any registry the platform can pull from, or in the
  project's own registry: run `quarn auth docker` once, then `docker push`.
- Secrets never go into `[env]`; use `quarn app secrets` (see below).
- Unknown or misspelt keys are ignored without a warning and leave the
  setting at its default.
- Check the file with `quarn app validate --json` and compare it with what
  the server runs with `quarn app diff --json` before deploying.

## Virtual machines (`quarn vm`)

A VM is plain compute without the App abstraction: you choose the instance
type, the boot image and the network, and you get no URL and no deploy
history.

```sh
quarn vm types --json
quarn vm create build1 --type TYPE --image TEMPLATE --disk 40 --json
quarn vm status build1 --json
quarn vm stop build1 --json
quarn vm start build1 --json
quarn vm destroy build1 --yes --json
```

- `vm create` clones the boot disk from an image template, looked up in the
  project's catalog first and then in the platform's; the template must be
  Ready. `--disk` sets the boot disk size in GiB, `--class local` or
  `--class replicated` picks the disk class, and `--volume ID` boots an
  existing volume instead (not combinable with `--image`, `--disk` or
  `--class`).
- Networking: one NIC on `--network` (default: the project's app network),
  with `--security-group` repeatable.
- `--user-data` takes cloud-init user-data as literal text, or `@path` to
  read a file of at most 1 MiB (a pipe too: `@/dev/stdin`, `@<(…)`).
- `create`, `start` and `stop` wait for the target phase (`--timeout`,
  default `5m`) and stream each phase change as an NDJSON event; `--detach`
  returns at once, and `create --stopped` creates the VM without starting it.
  Exit 6 means the VM went Failed, exit 7 that the wait timed out.
- `quarn vm console NAME` attaches to the serial console (press Ctrl-] to
  detach). With `--json` it returns a short-lived ticket and a WebSocket URL
  instead of attaching.
- `quarn vm migrate NAME --to NODE` moves a stopped VM to another node and
  shows the transfer estimate before it asks; `--hydration eager` copies
  everything before start, `--hydration background` (the default) streams it
  afterwards.
- `quarn vm archive NAME` verifies a stopped VM's restore point and then drops
  the local copy, so the VM lives on in the repository only.
- Names are resolved within the project; every flag or argument that names a
  VM, image, network or security group also accepts its id.

## Common tasks → command

| task | command |
|---|---|
| deploy a given image without editing `app.toml` | `quarn app deploy --image REF --json` |
| redeploy or restart | `quarn app deploy --json` |
| status and URL | `quarn app status --json` |
| tail logs filtered by level | `quarn app logs -f --level warn+ --json` |
| what the logs say (counts) | `quarn app logs stats --since 6h --json` |
| aggregate over structured fields | `quarn app logs sql --since 24h --json "SELECT ..."` |
| deploy history | `quarn app releases --json` |
| roll back to a prior release (mints a new deployment) | `quarn app rollback --to VERSION --json` |
| scale (size names from `quarn app sizes --json`) | `quarn app scale --replicas 3 --size SIZE --json` |
| one-off job, e.g. migrations | `quarn --json app run -- bin/migrate up` |
| list job runs | `quarn app runs list --json` |
| managed databases (postgres or valkey) | `quarn db create pg1 --json` (add `--offering valkey` for valkey); `quarn db list`, `quarn db uri pg1`, `quarn db attach pg1`, `quarn db failover pg1 on` (or `off`), `quarn db destroy pg1 --yes` |
| VM instances | `quarn vm list --json` (see the VM section) |
| secrets | `quarn app secrets set KEY=VALUE`, `quarn app secrets list`, `quarn app secrets unset KEY`, `quarn app secrets import < .env` |
| custom domains | `quarn app domains add HOST`, `quarn app domains list`, `quarn app domains check HOST`, `quarn app domains remove HOST` |
| project context | `quarn projects use NAME`, `quarn projects list --json` |
| diagnose auth and connectivity | `quarn app doctor --json` |
| destroy the app | `quarn app destroy --yes --json` |

Notes: `app secrets list` shows key names, never values. `set`, `unset` and
`import` redeploy the app unless you add `--stage`. `db uri` reveals the
credential; `db attach` prints the secret name and key to reference from an
app instead. `app scale` patches the server only; keep `[scale]` in
`app.toml` in step, because `app deploy` sends what the file says.

## Reading logs

`quarn app logs` comes in three shapes that share the same scope and window
flags: rows (the default), `stats` and `sql`.

Scope: a resource within an app within a project. By default it is the app of
the current `app.toml`. Narrow it with `--process web` (one process) or
`--instance 2` (one replica); widen it with `--all` (the whole project); or
read a single resource id with `--resource ID`. App scope is resolved on the
server to every resource the app ever logged through, including the pods of
earlier deploys, so old lines stay reachable after a redeploy.

Window: the last hour unless you say otherwise; the bounds actually used are
echoed back. `--since` and `--until` accept a duration back from now (`2h`,
`30m`, `7d`, `45s`), an RFC 3339 instant (`2024-05-01T12:00:00Z`), raw
nanoseconds since the epoch, or `HH:MM` for today in UTC. Without a time flag
the command follows the tail; any time flag stops that (add `-f` to follow
anyway), and so does `--no-follow`.

Filters:

- `--level error` matches one level exactly; `--level warn+` means warn and
  above.
- `--source` is container, kernel or console; `--stream` is stdout or stderr.
- `-q TEXT` matches on the server against the raw body and the extracted
  attributes.
- `--context 30s` (with `-q`) also fetches that much of the same stream
  around each hit (only hits among the first 20 rows are expanded).
- `--limit` sets the page size (default 200).

### `--json` is the agent switch

With `--json`, rows go to stdout as NDJSON, one object per line, oldest
first. Everything about the query (scope, bounds, row count, `partial`,
`cursor`, scan cost) goes to stderr as one JSON line per page, so stdout stays
clean for `jq`. A non-following query ends stdout with its envelope,
`{"command":"app.logs","data":{"cursor":null,"partial":false,"rows":42},"ok":true}`;
tell it apart from a row by its `command` key.

`quarn app logs --schema` prints the row's JSON Schema. Fields are only ever
added, never removed or retyped: `id`, `ts`, `ts_origin`, `ts_observed`,
`time`, `level`, `severity`, `source`, `stream`, `process`, `instance`,
`resource`, `component`, `node`, `message`, `attributes`, `trace_id`,
`span_id`. Any field may be null.

- `message` is always the raw line, unchanged; a structured body is also
  parsed into `attributes`, beside it, never instead of it.
- `ts_origin` is the producer's own time and is null when the producer gave
  none; `ts` is then `ts_observed`, the time the pipeline received the line.
  `time` is `ts` rendered as RFC 3339.

### Counts instead of lines

```sh
quarn app logs stats --since 6h --json
```

`stats` answers with a time histogram (`--buckets`, default 60) and facet
counts by level, source, stream, resource, node and HTTP status class.
Run it before reading rows: it tells you where to look, and a narrow row
query afterwards is far cheaper than paging through everything.

### SQL, when a filter is not enough

```sh
quarn app logs sql --since 24h --json \
  "SELECT attr(attributes,'path') AS route, count(*) AS n
     FROM logs WHERE level = 'error' GROUP BY 1 ORDER BY n DESC LIMIT 20"
```

- There is one table, `logs`: the project's records inside the window and
  scope of the command. Level, text and source flags are not applied to a
  statement; put such conditions in its `WHERE` clause.
- `attr(attributes,'key')` reads one extracted field as text, NULL when it is
  missing.
- Only read-only statements run: SELECT, WITH, EXPLAIN and DESCRIBE.
- Columns: `id`, `created_at`, `ts_origin`, `ts_observed`, `severity_number`,
  `level`, `source`, `stream`, `node_id`, `trace_id`, `span_id`,
  `resource_id`, `message`, `attributes`.
- With `--json` the answer (`columns`, `rows`, `meta`) is one line on stdout;
  `stats` and `sql` print no envelope.

### Cost, caps and looping safely

Every query reports what it cost: on stderr as JSON in `--json` mode (the
server's `meta` with `segmentsFetched`, `segmentsListed`, `bytesScanned`),
otherwise as a footer on stderr such as:

```text
200 rows · scanned 3/10 segments (2.0 KB)
```

- A cap is never silent. A truncated rows page says `"partial":true` and
  carries a `cursor`; run the same command again with `--cursor CURSOR` to
  continue. When the server's `meta` has no `partial`, the answer is complete.
  A partial `stats` or `sql` answer covers only part of the window: narrow it.
- Narrowing (shorter window, `--process`, `--resource`, `--level`) is cheap;
  widening (`--all`, days of window) is not. `segmentsFetched` is the number
  to watch.
- Exit codes of the log commands: 0 ok, 2 bad flag or time, 3 auth, 4 no such
  app or project, 9 quota or scan budget exhausted. On 9, narrow the query
  and back off before retrying; the same query will fail the same way.

## Deployments, migrations & upgrade safety

1. Run database migrations as a one-off job before deploying the code that
   needs them: `quarn --json app run -- bin/migrate up`, then
   `quarn app deploy --json`. There is no release phase yet.
2. Keep migrations expand/contract: add first, switch the code, remove later,
   so old and new code both work against the schema in between.
3. A breaking migration needs a downtime window agreed with the user.
4. A deploy restarts the pods in place; there is no zero-downtime promise.
5. `quarn app rollback` rolls back the code only; it never touches the
   database.

## Gotchas

- `kind = "cron"` is accepted but does not run yet: there is no scheduler.
  Trigger the work with `quarn app run` instead.
- There is no source-to-image builder. Build the image yourself and push it
  (`quarn auth docker` once, then `docker push`) before deploying.
- Rollback moves forward: it creates a new deployment from an old snapshot,
  which shows up in `quarn app releases` as a new entry.
- `quarn app open` needs a URL, which only a web app with `[http].port` has.
)SKILL";

}  // namespace

// Returns a view of a constexpr literal, so the view stays valid for the whole program and callers
// may hold it without copying.
std::string_view skill_document() { return kSkillDocument; }

}  // namespace quarn
