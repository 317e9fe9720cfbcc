#pragma once
// Messages of app deployment: the app specification and actions the service
// sends, and the events and statuses the agent reports.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "protocol/deploy_node.hpp"
#include "protocol/message_type.hpp"

namespace protocol {

// Where a service's image comes from: a registry image or a git build.
// The token and password fields are secrets in transit.
struct DeploySource {
  std::string Kind;  // "image" or "git"
  std::string Image;
  std::string GitURL;
  std::string GitRef;
  std::string GitToken;
  std::string Dockerfile;
  std::string Context;
  bool GitSubmodules = false;
  std::string RegistryUser;
  std::string RegistryPassword;
  std::string RegistryToken;
};
QN_JSON(DeploySource,
        (Kind, "kind,omitempty"),
        (Image, "image,omitempty"),
        (GitURL, "git_url,omitempty"),
        (GitRef, "git_ref,omitempty"),
        (GitToken, "git_token,omitempty"),
        (Dockerfile, "dockerfile,omitempty"),
        (Context, "context,omitempty"),
        (GitSubmodules, "git_submodules,omitempty"),
        (RegistryUser, "registry_user,omitempty"),
        (RegistryPassword, "registry_password,omitempty"),
        (RegistryToken, "registry_token,omitempty"))

// Health probe settings; 0 selects the default.
struct DeployHealth {
  std::string Path;
  std::int64_t IntervalSec = 0;
  std::int64_t TimeoutSec = 0;
  std::int64_t Retries = 0;
  std::int64_t GraceSec = 0;
};
QN_JSON(DeployHealth,
        (Path, "path,omitempty"),
        (IntervalSec, "interval_sec,omitempty"),
        (TimeoutSec, "timeout_sec,omitempty"),
        (Retries, "retries,omitempty"),
        (GraceSec, "grace_sec,omitempty"))

// Resource limits; -1 means none, 0 the default.
struct DeployLimits {
  std::int64_t MemoryMB = 0;
  double CPUs = 0;
  std::int64_t PIDs = 0;
};
QN_JSON(DeployLimits, (MemoryMB, "memory_mb,omitempty"), (CPUs, "cpus,omitempty"), (PIDs, "pids,omitempty"))

struct DeployVolume {
  std::string Name;
  std::string MountPath;
};
QN_JSON(DeployVolume, (Name, "name"), (MountPath, "mount_path"))

struct DeployTmpfs {
  std::string Path;
  std::int64_t SizeMB = 0;
  bool Exec = false;
};
QN_JSON(DeployTmpfs, (Path, "path"), (SizeMB, "size_mb,omitempty"), (Exec, "exec,omitempty"))

// Container hardening within fixed bounds. `NoNewPrivileges` has three
// states: absent and true both mean on; false is refused by validation.
struct DeploySecurity {
  bool ReadOnly = false;
  std::vector<DeployTmpfs> Tmpfs;
  std::string User;
  std::int64_t NoFile = 0;
  std::vector<std::string> CapAdd;
  std::vector<std::string> CapDrop;
  std::optional<bool> NoNewPrivileges;
};
QN_JSON(DeploySecurity,
        (ReadOnly, "read_only,omitempty"),
        (Tmpfs, "tmpfs,omitempty"),
        (User, "user,omitempty"),
        (NoFile, "nofile,omitempty"),
        (CapAdd, "cap_add,omitempty"),
        (CapDrop, "cap_drop,omitempty"),
        (NoNewPrivileges, "no_new_privileges,omitempty"))

struct DeployService {
  std::string Name;
  DeploySource Source;
  std::int64_t Port = 0;
  std::map<std::string, std::string> Env;
  std::vector<std::string> Command;
  std::vector<DeployVolume> Volumes;
  DeployHealth Health;
  DeployLimits Limits;
  std::int64_t Replicas = 0;
  std::vector<std::string> DependsOn;
  std::optional<DeploySecurity> Security;
};
QN_JSON(DeployService,
        (Name, "name"),
        (Source, "source"),
        (Port, "port,omitempty"),
        (Env, "env,omitempty"),
        (Command, "command,omitempty"),
        (Volumes, "volumes,omitempty"),
        (Health, "health"),
        (Limits, "limits"),
        (Replicas, "replicas,omitempty"),
        (DependsOn, "depends_on,omitempty"),
        (Security, "security,omitempty"))

// A scheduled job: a command on a five-field UTC cron schedule.
struct DeployCron {
  std::string Name;
  std::string Schedule;
  std::string Service;
  std::vector<std::string> Command;
  std::int64_t TimeoutSec = 0;
};
QN_JSON(DeployCron,
        (Name, "name"),
        (Schedule, "schedule"),
        (Service, "service,omitempty"),
        (Command, "command"),
        (TimeoutSec, "timeout_sec,omitempty"))

// "deploy_apply": one app, described completely.
struct DeployApply {
  MessageType Type;
  std::string AppID;
  std::string AppSlug;
  std::string DeploymentID;
  std::vector<DeployService> Services;
  std::string Strategy;
  std::string RestartPolicy;
  std::vector<DeployCron> Cron;
  bool Hosted = false;
};
QN_JSON(DeployApply,
        (Type, "type"),
        (AppID, "app_id"),
        (AppSlug, "app_slug"),
        (DeploymentID, "deployment_id"),
        (Services, "services"),
        (Strategy, "strategy,omitempty"),
        (RestartPolicy, "restart_policy,omitempty"),
        (Cron, "cron,omitempty"),
        (Hosted, "hosted,omitempty"))

// "deploy_action": start, restart, stop, remove or roll back an app.
struct DeployAction {
  MessageType Type;
  std::string AppID;
  std::string Action;
  std::string DeploymentID;
  bool PurgeVolumes = false;
  std::string Reason;
};
QN_JSON(DeployAction,
        (Type, "type"),
        (AppID, "app_id"),
        (Action, "action"),
        (DeploymentID, "deployment_id,omitempty"),
        (PurgeVolumes, "purge_volumes,omitempty"),
        (Reason, "reason,omitempty"))

// "deploy_event": one step of a deployment, for the user.
struct DeployEvent {
  MessageType Type;
  std::string AppID;
  std::string DeploymentID;
  std::string Step;
  std::string Level;  // "info", "warn" or "error"
  std::string Message;
  std::int64_t AtUnixMs = 0;
};
QN_JSON(DeployEvent,
        (Type, "type"),
        (AppID, "app_id"),
        (DeploymentID, "deployment_id"),
        (Step, "step"),
        (Level, "level"),
        (Message, "message"),
        (AtUnixMs, "at_unix_ms"))

struct DeployServiceStatus {
  std::string Name;
  std::string State;
  std::string Health;
  std::int64_t Containers = 0;
  std::int64_t Restarts = 0;
  std::string Image;
  std::string LocalAddr;
  double CPUPct = 0;
  std::int64_t MemMB = 0;
  std::string Error;
};
QN_JSON(DeployServiceStatus,
        (Name, "name"),
        (State, "state"),
        (Health, "health"),
        (Containers, "containers"),
        (Restarts, "restarts"),
        (Image, "image,omitempty"),
        (LocalAddr, "local_addr,omitempty"),
        (CPUPct, "cpu_pct,omitempty"),
        (MemMB, "mem_mb,omitempty"),
        (Error, "error,omitempty"))

struct DeployCronStatus {
  std::string Name;
  std::string Schedule;
  std::string State;
  std::int64_t LastRunUnixMs = 0;
  std::int64_t LastExit = 0;
  std::int64_t LastDurationMs = 0;
  std::string LastError;
  std::int64_t NextRunUnixMs = 0;
  std::int64_t SkippedOverlaps = 0;
  double CPUPct = 0;
  std::int64_t MemMB = 0;
};
QN_JSON(DeployCronStatus,
        (Name, "name"),
        (Schedule, "schedule"),
        (State, "state"),
        (LastRunUnixMs, "last_run_unix_ms,omitempty"),
        (LastExit, "last_exit,omitempty"),
        (LastDurationMs, "last_duration_ms,omitempty"),
        (LastError, "last_error,omitempty"),
        (NextRunUnixMs, "next_run_unix_ms,omitempty"),
        (SkippedOverlaps, "skipped,omitempty"),
        (CPUPct, "cpu_pct,omitempty"),
        (MemMB, "mem_mb,omitempty"))

// "deploy_status": the state of one app. `Services` is always written, as
// [] when empty.
struct DeployStatus {
  MessageType Type;
  std::string AppID;
  std::string DeploymentID;
  std::string State;
  std::vector<DeployServiceStatus> Services;
  std::vector<DeployCronStatus> Cron;
};
QN_JSON(DeployStatus,
        (Type, "type"),
        (AppID, "app_id"),
        (DeploymentID, "deployment_id"),
        (State, "state"),
        (Services, "services"),
        (Cron, "cron,omitempty"))

// "deploy_logs_sub": open, replace (`On`) or end a log subscription.
struct DeployLogsSub {
  MessageType Type;
  std::string AppID;
  std::string Service;
  std::string SubID;
  bool On = false;
  std::int64_t Tail = 0;
  std::int64_t SinceUnixMs = 0;
};
QN_JSON(DeployLogsSub,
        (Type, "type"),
        (AppID, "app_id"),
        (Service, "service,omitempty"),
        (SubID, "sub_id"),
        (On, "on"),
        (Tail, "tail,omitempty"),
        (SinceUnixMs, "since_unix_ms,omitempty"))

}  // namespace protocol
