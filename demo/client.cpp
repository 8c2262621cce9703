// A stand-in for the game client, used by scripts/demo. It is launched by the
// bootstrap from its release directory and reports which release it is, read
// from the verified manifest copy that every release directory holds.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main() {
    std::ifstream manifest(".release.manifest", std::ios::binary);
    std::string release = "unknown";
    for (std::string line; std::getline(manifest, line);) {
        if (line.rfind("release\t", 0) == 0) {
            release = line.substr(8);
            break;
        }
    }
    std::string greeting = "hello";
    std::ifstream message("data/message.txt", std::ios::binary);
    if (message) std::getline(message, greeting);
    std::cout << "  [client] release " << release << " says: " << greeting << '\n'
              << "  [client] running in " << std::filesystem::current_path().string() << '\n';
    return 0;
}
