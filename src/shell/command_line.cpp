/*
 * Turns the desktop mode's arguments into a DesktopOptions value and builds the usage text.
 * Neither function prints or exits: run() in startup.cpp reads `ask`, prints to standard output or
 * standard error and picks the exit status. run() sends the relay mode off first and calls the
 * reader only without --hub, so those mode options need no branch here.
 */
#include "shell/command_line.h"

#include <string_view>

#include "config/version.h"
#include "hub_server/standalone.h"
#include "mcp_server/stdio_bridge.h"
#include "shell/page_address.h"
#include "utils/single_instance.h"

namespace qv::shell {

DesktopOptions read_desktop_options(const std::vector<std::string>& args) {
  DesktopOptions options;
  // The first argument that settles the answer wins and the rest go unread: "--help --bogus" gives
  // help, "--bogus --help" a usage error naming --bogus. --dev only sets a flag, so the walk goes
  // on and a repeat changes nothing.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      options.ask = DesktopOptions::Ask::help;
      return options;
    }
    if (arg == "--version") {
      options.ask = DesktopOptions::Ask::version;
      return options;
    }
    // The relaunch flag is let through without effect, because claim_single_instance in
    // startup.cpp reads it from the same arguments; without this exception a relaunch would end as
    // a usage error. Arguments are compared whole, so "--dev=1" is unknown.
    if (arg == "--dev") {
      options.dev = true;
    } else if (arg != utils::single_instance::RELAUNCH_FLAG) {
      options.ask = DesktopOptions::Ask::usage_error;
      options.unknown = arg;
      return options;
    }
  }
  return options;
}

std::string usage_text() {
  // The version, the development server and the hub's port come from their constants. The other
  // defaults and the exit statuses are typed out here, so a change to the EXIT_ constants in
  // startup.h must be repeated in this text.
  return "usage: quorvanta [--dev]\n"
         "       quorvanta --hub [--host HOST] [--port PORT] [--token TOKEN] [--data-dir DIR] "
         "[--verbose]\n"
         "       quorvanta --hub [--data-dir DIR] --hand-over DEVICE [--role ROLE] "
         "[--store-code CODE]\n"
         "                       [--replaces OLD_DEVICE]\n"
         "       quorvanta --mcp-stdio [--port PORT] [--token TOKEN]\n"
         "       quorvanta --help | --version\n"
         "\n"
         "Quorvanta Divuvaz " +
         std::string(config::APP_VERSION) +
         ": invoicing and bookkeeping with VERI*FACTU records.\n"
         "\n"
         "The desktop window (no mode option; needs a display):\n"
         "  --dev                load the page from the development server " +
         std::string(DEV_SERVER) +
         " instead of web/dist/\n"
         "\n"
         "The hub server (--hub), for the stores of a network:\n"
         "  --host HOST          address to listen on (default 0.0.0.0)\n"
         "  --port PORT          port to listen on (default " +
         std::to_string(hub::DEFAULT_PORT) +
         ")\n"
         "  --token TOKEN        shared secret of at least 8 characters (or QUORVANTA_HUB_TOKEN)\n"
         "  --data-dir DIR       folder of hub.db (default <application data folder>/data/hub)\n"
         "  --trusted-proxy ADDR the HTTPS proxy in front: its X-Forwarded-For names the client\n"
         "  --verbose            log at debug level\n"
         "  --hand-over DEVICE   print a one-time claim code with which DEVICE registers as\n"
         "                       --role (store or manager, default store) with --store-code,\n"
         "                       and exit without serving\n"
         "  --replaces OLD_DEVICE\n"
         "                       the device DEVICE takes the place of (same role and store\n"
         "                       code): the claim retires it and gives its records to DEVICE\n"
         "\n" +
         mcp::stdio_bridge::usage_text() +
         "\n"
         "  -h, --help           show this help and exit\n"
         "  --version            show the version and exit\n"
         "\n"
         "QUORVANTA_DATA_DIR sets the application data folder (default $XDG_DATA_HOME/Quorvanta,\n"
         "else ~/.local/share/Quorvanta).\n"
         "\n"
         "Exit status: 0 the program ended normally (also a second start that handed over to the\n"
         "running window); 1 it could not start (the start-up dialog or standard error says why);\n"
         "2 a usage error, or no display for the window; 3 the window failed while running.\n";
}

}  // namespace qv::shell
