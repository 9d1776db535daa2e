// Tervane as a user who takes what has arrived: bulk receive is ReadChunk in
// a loop, each chunk handed over as it comes; everything else as the Tervane
// subject.
#include "TervanePort.h"

namespace tervane::bench {
namespace {

class TervaneChunkPort : public TervanePort {
public:
    using TervanePort::TervanePort;

    std::string_view readChunk() {
        chunk_ = Counted([&] { return port().ReadChunk(TimeoutMs); });
        check("ReadChunk");
        return chunk_;
    }

private:
    std::string chunk_;
};

}  // namespace
}  // namespace tervane::bench

int main(int argc, char** argv) { return tervane::bench::SubjectMain<tervane::bench::TervaneChunkPort>(argc, argv); }
