// Stands in for another running instance of the service: it only sleeps
// until it is killed, whatever its arguments say.
#include <unistd.h>

int main() {
    for (;;) pause();
}
