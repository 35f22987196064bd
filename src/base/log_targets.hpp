// Every target the service logs under. A target is the path of the module that logs, and of its
// Windows part ("::windows_impl") for what that part logs; a log filter ("RUST_LOG") picks lines
// by these paths, so they are part of the log's format. A line keeps its module's target
// whichever source file writes it.
#pragma once

namespace kolva {

// The executable itself: the process start, the service frame and the main future.
inline constexpr char MAIN_LOG_TARGET[] = "kolva_helper";

inline constexpr char SERVICE_WINDOWS_LOG_TARGET[] = "kolva_helper_lib::service::windows_impl";
inline constexpr char PIPE_SERVER_LOG_TARGET[] = "kolva_helper_lib::pipe_server";
inline constexpr char PIPE_SERVER_WINDOWS_LOG_TARGET[] = "kolva_helper_lib::pipe_server::windows_impl";
inline constexpr char EVENTS_LOG_TARGET[] = "kolva_helper_lib::events";
inline constexpr char EVENTS_WINDOWS_LOG_TARGET[] = "kolva_helper_lib::events::windows_impl";
inline constexpr char ORPHAN_CLEANUP_WINDOWS_LOG_TARGET[] = "kolva_helper_lib::orphan_cleanup::windows_impl";

inline constexpr char TUN_CTRL_LOG_TARGET[] = "kolva_helper_lib::tun_ctrl";
inline constexpr char TUN_CTRL_WINDOWS_LOG_TARGET[] = "kolva_helper_lib::tun_ctrl::windows_impl";
inline constexpr char IPV6_BLOCK_LOG_TARGET[] = "kolva_helper_lib::ipv6_block";
inline constexpr char IPV6_BLOCK_WINDOWS_LOG_TARGET[] = "kolva_helper_lib::ipv6_block::windows_impl";
inline constexpr char DNS_PROTECTION_LOG_TARGET[] = "kolva_helper_lib::dns_protection";

inline constexpr char WFP_CTRL_WINDOWS_LOG_TARGET[] = "kolva_helper_lib::wfp_ctrl::windows_impl";

}  // namespace kolva
