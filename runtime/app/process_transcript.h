// The process transcript: standard output and standard error copied, byte for
// byte, into Logs/<variant>_<seconds>_pid<pid>/console.log under the user-data
// folder, while still reaching where they went before.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The run folder, created on first use after old runs (older than 4 days) are
// deleted. The same path for the whole process.
std::filesystem::path GetRunLogDirectory();

// Starts once per process; a transcript that cannot start is simply absent.
void InitializeProcessTranscript(int argc, char** argv);
// Stops it, writing the closing line; does nothing when it is not running.
void ShutdownProcessTranscript();

// Before a crash exit (_Exit): lets the pumps copy what is still in the pipes,
// waiting at most a second; no closing line is written.
void DrainProcessTranscriptBeforeCrashExit();

bool InstallTranscriptPipe(int& readEnd, int& writeEnd, int targetDescriptor);

// The "SetupVersion" text of build-fingerprint.json, found by plain search;
// empty when absent.
std::string FingerprintSetupVersion(std::string_view json);

// Deletes the entries of `logs` last written more than 4 days ago.
void PruneOldRunFolders(const std::filesystem::path& logs);
