// Temporary stub: the VictoriaLogs writer is being written.
#include "internal/util/logger/victorialogs_writer.h"

namespace logger {
struct VictoriaLogsWriter::Impl {};
VictoriaLogsWriter::VictoriaLogsWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VictoriaLogsWriter::~VictoriaLogsWriter() = default;
void VictoriaLogsWriter::Write(std::string, std::string, AttrMap) {}
void VictoriaLogsWriter::Shutdown() {}
std::shared_ptr<VictoriaLogsWriter> NewVictoriaLogsWriter(std::string, std::string, std::string) { return nullptr; }
}  // namespace logger
