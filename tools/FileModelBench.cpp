// The randomized check of one file against a model of its bytes (tools/FileModel.h), for as many seeds as
// a developer wants, on a mount in this process: of the simulated phone, optionally behaving as the
// responders met elsewhere do, or of the real responder (uMTP Responder) through the FunctionFS bridge.
//
//   tandalo-file-model-bench [--peer | --lagging | --renumbering] [first seed] [seeds] [operations]
//
// Prints one line per seed, and the operation log of each seed that fails; exits 1 when any failed, 2 when
// the mount cannot be made. Needs /dev/fuse (run as root); --peer needs the responder program.
#include "tools/FileModel.h"
#include "tools/MountHelper.h"

#include "platform/usb/USBBus.h"
#include "simulation/DemoPhone.h"
#include "simulation/SimulatedBus.h"
#include "simulation/peer/RealPeer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Arguments {
    enum class Device { phone, lagging, renumbering, peer } device = Device::phone;
    std::uint64_t firstSeed = 1;
    std::uint64_t seeds = 20;
    int operations = 2000;
};

Arguments parse(int argc, char** argv) {
    Arguments arguments;
    std::vector<std::string> numbers;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--peer") {
            arguments.device = Arguments::Device::peer;
        } else if (argument == "--lagging") {
            arguments.device = Arguments::Device::lagging;
        } else if (argument == "--renumbering") {
            arguments.device = Arguments::Device::renumbering;
        } else {
            numbers.push_back(argument);
        }
    }
    if (numbers.size() > 0) {
        arguments.firstSeed = std::strtoull(numbers[0].c_str(), nullptr, 10);
    }
    if (numbers.size() > 1) {
        arguments.seeds = std::strtoull(numbers[1].c_str(), nullptr, 10);
    }
    if (numbers.size() > 2) {
        arguments.operations = std::atoi(numbers[2].c_str());
    }
    return arguments;
}

} // namespace

int main(int argc, char** argv) {
    const Arguments arguments = parse(argc, argv);
    // What the mount serves: the device and its bus live as long as the mount.
    std::shared_ptr<usb::USBBus> bus;
    std::shared_ptr<simulation::SimulatedBus> peerBus;
    std::unique_ptr<simulation::RealPeer> peer;
    simulation::DemoPhone demo;
    std::string resource;
    if (arguments.device == Arguments::Device::peer) {
        if (const auto reason = simulation::RealPeer::unavailableReason()) {
            std::fprintf(stderr, "no real peer here: %s\n", reason->c_str());
            return 2;
        }
        peerBus = std::make_shared<simulation::SimulatedBus>(platform::Clock::system());
        peer = simulation::RealPeer::start(*peerBus);
        bus = peerBus;
        resource = "mtp://" + simulation::RealPeerOptions{}.serialNumber;
    } else {
        demo = simulation::DemoPhone::make(1 << 20);
        demo.phone->setSizeRecordLags(arguments.device == Arguments::Device::lagging);
        demo.phone->setRenumbersAfterDelete(arguments.device == Arguments::Device::renumbering ? 2 : 0);
        bus = demo.bus;
        resource = "mtp://" + demo.serialNumber;
    }
    char folderTemplate[] = "/tmp/tandalo-file-model-XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::filesystem::path folder = folderTemplate;
    int failed = 0;
    {
        usb::ScopedDefaultBus scoped(bus);
        std::unique_ptr<fusehost::FuseMount> mount;
        try {
            mount = tandalo::tools::mountResource({resource, folder});
        } catch (const std::exception& error) {
            std::fprintf(stderr, "cannot mount: %s\n", error.what());
            return 2;
        }
        std::filesystem::path storage;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            storage = entry.path();
        }
        std::uint64_t operations = 0;
        const auto started = Clock::now();
        for (std::uint64_t seed = arguments.firstSeed; seed < arguments.firstSeed + arguments.seeds; ++seed) {
            const auto path = storage / ("model-" + std::to_string(seed) + ".bin");
            const auto began = Clock::now();
            const auto result = tandalo::tools::runFileModel(path.string(), {seed, arguments.operations});
            operations += static_cast<std::uint64_t>(result.operationsRun);
            std::printf("seed %llu: %s in %.2f s\n", static_cast<unsigned long long>(seed),
                        result.passed() ? "passed" : "FAILED",
                        std::chrono::duration<double>(Clock::now() - began).count());
            if (!result.passed()) {
                ++failed;
                std::printf("%s", result.describe(result.log.size()).c_str());
                // A mount that is gone (its connection aborted) fails every seed after it for that alone.
                std::error_code gone;
                [[maybe_unused]] const auto status = std::filesystem::status(storage, gone);
                if (gone) {
                    std::printf("the mount is gone: %s\n", gone.message().c_str());
                    break;
                }
            }
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            std::fflush(stdout);
        }
        std::printf("%llu seeds, %llu operations, %d failed, %.1f s\n",
                    static_cast<unsigned long long>(arguments.seeds),
                    static_cast<unsigned long long>(operations), failed,
                    std::chrono::duration<double>(Clock::now() - started).count());
        mount->shutdown();
    }
    std::error_code ignored;
    std::filesystem::remove(folder, ignored);
    return failed == 0 ? 0 : 1;
}
