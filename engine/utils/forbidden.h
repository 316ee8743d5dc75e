// Keeps process-ending and console-printing calls out of engine code. Include it last, after every
// other header, in engine sources; the build also checks the engine library's undefined symbols
// (tests: engine_has_no_process_exits), which catches what a macro cannot.
#pragma once

#define exit(code) LUMO_FORBIDDEN_exit_library_code_must_return_errors
#define abort() LUMO_FORBIDDEN_abort_library_code_must_return_errors
#define _Exit(code) LUMO_FORBIDDEN__Exit_library_code_must_return_errors
#define quick_exit(code) LUMO_FORBIDDEN_quick_exit_library_code_must_return_errors
#define printf(...) LUMO_FORBIDDEN_printf_use_the_logger
#define puts(s) LUMO_FORBIDDEN_puts_use_the_logger
