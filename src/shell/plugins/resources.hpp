// Objects the page refers to by number across calls (an HTTP request and its body, a found
// update). "plugin:resources|close" releases any of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kavi::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
  // Called once when the page closes the resource or the table drops it.
  virtual void close() {}
};

using ResourceId = std::uint32_t;

ResourceId add_resource(std::shared_ptr<Resource> r);
// Nothing when the id is unknown or belongs to another kind of resource.
std::shared_ptr<Resource> find_resource(ResourceId id);
template <class T>
std::shared_ptr<T> find_resource_as(ResourceId id) {
  return std::dynamic_pointer_cast<T>(find_resource(id));
}
// Removes it from the table (without closing it); nothing when unknown.
std::shared_ptr<Resource> take_resource(ResourceId id);
// Removes and closes it; false when unknown.
bool close_resource(ResourceId id);

// The page's stale-resource error text.
std::string invalid_resource_message(ResourceId id);

}  // namespace kavi::plugins
