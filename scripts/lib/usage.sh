# How the scripts answer their command line, as cleanup_test_db answers its
# own: --help prints the usage and exits 0; anything they do not know is
# refused with a line naming it and a pointer to --help, with status 2.
# shellcheck shell=bash

# print_usage SCRIPT_FILE: the script's leading comment, without the "# ".
print_usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$1"; }

# refuse_command_line SCRIPT TEXT: says what was refused (TEXT) and where
# the usage is, on standard error, and exits 2. SCRIPT is the script's name
# as the user types it, "scripts/test".
refuse_command_line() {
  printf '%s: %s\nTry "%s --help" for more information.\n' "$1" "$2" "$1" >&2
  exit 2
}

# require_value SCRIPT OPTION COUNT: refuses OPTION when nothing follows it
# (COUNT: the number of arguments left, OPTION's own included).
require_value() { [[ $3 -ge 2 ]] || refuse_command_line "$1" "$2 needs a value"; }
