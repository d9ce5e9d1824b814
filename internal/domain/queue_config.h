#pragma once
// The queue section of the configuration.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::domain {

struct LocalQueueConfig {
  std::int64_t BufferSize = 0;
  bool PersistToDisk = false;
  std::string PersistPath;
};

struct KafkaQueueConfig {
  std::vector<std::string> Brokers;
  std::string Topic;
  std::string ConsumerGroup;
  std::int64_t PartitionCount = 0;
  std::int64_t ReplicationFactor = 0;
  bool EnableIdempotence = false;
  std::string CompressionType;
};

struct QueueConfig {
  std::string Type;
  std::int64_t MaxSize = 0;
  std::int64_t WorkerCount = 0;
  std::int64_t RetryAttempts = 0;
  std::string RetryBackoff;
  std::shared_ptr<LocalQueueConfig> Local;  // absent when the section is not configured
  std::shared_ptr<KafkaQueueConfig> Kafka;  // absent when the section is not configured
};

}  // namespace orvane::domain
