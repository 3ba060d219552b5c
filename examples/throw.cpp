#include <cstdio>
#include <stdexcept>

int main(int argc, char **argv) {
    // throw: main calls main(101), which calls main(102), which throws;
    // main catches it two calls out. Then main calls main(103), which
    // calls main(102) and catches the exception one call out, returning 3.
    if (argc == 102)
        throw std::runtime_error("thrown by main(102)");
    if (argc == 101) {
        main(102, argv);
        std::printf("main(101): main(102) returned\n");
        return 1;
    }
    if (argc == 103) {
        try {
            main(102, argv);
        } catch (const std::exception &e) {
            std::printf("main(103) caught \"%s\"\n", e.what());
        }
        return 3;
    }
    try {
        main(101, argv);
    } catch (const std::exception &e) {
        std::printf("main caught \"%s\"\n", e.what());
    }
    std::printf("main(103) returned %d\n", main(103, argv));
    return 0;
}
