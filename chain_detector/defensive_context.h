#pragma once
// Grades a completed chain match by the signs of ordinary work in its events:
// a known-good tool in the lineage, a known-good file location, a known-good
// or private network destination.
//
// Stateless: constant tables and pure functions, safe from any thread.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.h"
#include "chain_detector/config.h"
#include "chain_detector/events.h"

namespace bastrel::detector {

enum class DefensiveVerdict {
  PASS,           // no signal: reported, enforce-safe
  SOFT_SUPPRESS,  // one plain signal: reported, not enforce-safe
  HARD_SUPPRESS,  // a strong lineage signal or two or more signals: not reported
};

// "PASS", "SOFT_SUPPRESS" or "HARD_SUPPRESS".
std::string_view to_string(DefensiveVerdict verdict);

struct DefensiveContext {
  DefensiveVerdict verdict = DefensiveVerdict::PASS;
  std::vector<std::string> signals;  // lineage, path, network; in the order found
  bool enforce_safe = true;          // true only for PASS

  // {"verdict": ..., "signals": [...], "enforce_safe": ...}, in that order.
  base::Json to_dict() const;

  bool operator==(const DefensiveContext&) const = default;
};

// ---- Tables ----------------------------------------------------------------

// Tools whose presence in a match's lineage marks it as ordinary work; the last
// three are the operator's own scanner, guard script and fleet status script.
inline constexpr std::array<std::string_view, 47> KNOWN_GOOD_ANCESTORS = {
    "apt",
    "apt-get",
    "bazel",
    "brew",
    "buildah",
    "cargo",
    "chain_detector",
    "claude",
    "cmake",
    "code",
    "composer",
    "containerd-shim",
    "cursor",
    "dnf",
    "docker",
    "gem",
    "gh",
    "git",
    "git-lfs",
    "go",
    "huggingface-cli",
    "huggingface_hub",
    "iterm2",
    "make",
    "ninja",
    "npm",
    "pacman",
    "pip",
    "pip3",
    "pipx",
    "pnpm",
    "podman",
    "poetry",
    "pytest",
    "runc",
    "rustup",
    "ssh",
    "terminal",
    "unittest",
    "uv",
    "varnel_bastrel",
    "varnel_scan",
    "yarn",
    "yum",
    "varnel_sentry",
    "varnel_guard",
    "varnel_fleet_status",
};

// The subset of KNOWN_GOOD_ANCESTORS that alone makes a match HARD_SUPPRESS.
inline constexpr std::array<std::string_view, 13> STRONG_ANCESTORS = {
    "brew", "cargo", "chain_detector", "git-lfs", "huggingface-cli", "npm",           "pip",
    "pip3", "pipx",  "poetry",         "uv",      "varnel_scan",     "varnel_sentry",
};

// Fragments of paths that installers, caches and the operator's own tooling
// write to. Matched case-insensitively anywhere in a path, not as prefixes.
inline constexpr std::array<std::string_view, 22> KNOWN_GOOD_WRITE_PATH_PREFIXES = {
    "/.cache/huggingface/",
    "/.cache/torch/",
    "/.cache/pip/",
    "/.cache/uv/",
    "/.cache/pre-commit/",
    "/usr/local/",
    "/opt/homebrew/",
    "/opt/varnel/",
    "/Library/",
    "/System/",
    "/.npm/",
    "/.yarn/",
    "/.cargo/",
    "/.rustup/",
    "/.local/lib/",
    "/.local/bin/",
    "/.pyenv/",
    "/site-packages/",
    "/node_modules/",
    "/varnel/ops/",
    "/Dropbox/varnel/",
    "/.varnel/",
};

// Public developer services. Matched as substrings of the lower-cased host.
inline constexpr std::array<std::string_view, 23> KNOWN_GOOD_NETWORK_HOSTS = {
    "huggingface.co",
    "cdn-lfs.huggingface.co",
    "github.com",
    "raw.githubusercontent.com",
    "api.github.com",
    "pypi.org",
    "files.pythonhosted.org",
    "pythonhosted.org",
    "registry.npmjs.org",
    "registry.yarnpkg.com",
    "crates.io",
    "static.crates.io",
    "pkg.go.dev",
    "proxy.golang.org",
    "anthropic.com",
    "claude.ai",
    "api.anthropic.com",
    "anaconda.com",
    "conda.anaconda.org",
    "docker.com",
    "registry-1.docker.io",
    "ghcr.io",
    "rubygems.org",
};

// ---- Classification ------------------------------------------------------

// Grades the matched events of one completed match, in order.
DefensiveContext classify(std::span<const std::shared_ptr<const OSEvent>> events);
DefensiveContext classify(const std::vector<OSEvent>& events);

// The same, with a chain's own known-good entries added to the tables: its
// strong ancestors and ancestors are tried after the tables' own, against the
// matched events' process names and their parents' names; its paths and
// hosts are fragments found as the tables' are. The verdict rule is the same.
DefensiveContext classify(std::span<const std::shared_ptr<const OSEvent>> events,
                          const KnownGood& extra);

}  // namespace bastrel::detector
