#include "app/service.hpp"

int main(int argc, char** argv) {
    return run_service(argc, argv);
}
