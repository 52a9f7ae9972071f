// Connects a publisher to the broker at <host> <port> under <prefix>, says
// "connected" on standard output once it is, and then waits to be killed.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "events/mqtt_publisher.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tallygate_events_child HOST PORT PREFIX\n";
        return 2;
    }
    MqttSettings settings;
    settings.host = argv[1];
    settings.port = std::atoi(argv[2]);
    settings.topic_prefix = argv[3];
    settings.keepalive_s = 5;
    settings.reconnect_delay_min = std::chrono::milliseconds(100);
    settings.reconnect_delay_max = std::chrono::milliseconds(500);
    MqttPublisher publisher(settings);
    while (!publisher.connected()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::cout << "connected" << std::endl;
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}
