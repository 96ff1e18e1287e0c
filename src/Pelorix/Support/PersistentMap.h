#pragma once
// An ordered map whose copies share what they have in common. A copy costs one reference count; an
// insert or an erase makes new nodes only along the path to its key (O(log n) of them, each a copy
// of one entry) and leaves every earlier copy as it was. So a state that holds one, and is copied
// whole for each change (the old value beside the new one), pays for the one entry that changed,
// not for every entry the map holds.
//
// Nodes never change once made. Reading one map from several threads is safe, and so is using two
// copies on two threads (they share only immutable nodes, held by atomic reference counts); writing
// one map object needs the caller's lock, as for a std::map.
//
// The interface is the part of std::map's that reads and edits by key. An iterator stays valid for
// as long as the map it came from, or a copy of that map, is unchanged (an edit makes new nodes, so
// an iterator into an earlier copy stays valid while that copy lives). Entries are read-only
// through iterators: edits go through insert_or_assign() and erase().

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

namespace pelorix::sdk {

template <class K, class V, class Compare = std::less<K>>
class PersistentMap {
    struct Node;
    using NodePtr = std::shared_ptr<const Node>;

    struct Node {
        std::pair<const K, V> entry;
        NodePtr left;
        NodePtr right;
        int height;
    };

public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;
    using size_type = std::size_t;
    using key_compare = Compare;

    // An in-order walk: the node it stands on on top of the nodes still to come whose left subtree
    // it is in. An AVL tree of n nodes is at most 1.44 log2(n + 2) high, so 64 levels hold any map
    // that fits in memory.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PersistentMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        const_iterator(const const_iterator& other) : depth_(other.depth_) {
            std::copy_n(other.path_.begin(), depth_, path_.begin());
        }
        const_iterator& operator=(const const_iterator& other) {
            depth_ = other.depth_;
            std::copy_n(other.path_.begin(), depth_, path_.begin());
            return *this;
        }

        reference operator*() const { return top()->entry; }
        pointer operator->() const { return &top()->entry; }

        const_iterator& operator++() {
            const Node* current = top();
            --depth_;
            pushLeftmost(current->right.get());
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }

        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            if (a.depth_ == 0 || b.depth_ == 0) return a.depth_ == b.depth_;
            return a.top() == b.top();
        }

    private:
        friend class PersistentMap;
        static constexpr std::size_t maxDepth = 64;

        const Node* top() const { return path_[depth_ - 1]; }
        void push(const Node* node) { path_[depth_++] = node; }
        void pushLeftmost(const Node* node) {
            for (; node; node = node->left.get()) push(node);
        }

        std::array<const Node*, maxDepth> path_;
        std::size_t depth_ = 0;
    };
    using iterator = const_iterator;

    PersistentMap() = default;
    PersistentMap(std::initializer_list<value_type> entries) {
        for (const auto& entry : entries) insert_or_assign(entry.first, entry.second);
    }
    explicit PersistentMap(const std::map<K, V, Compare>& entries) {
        for (const auto& [key, value] : entries) insert_or_assign(key, value);
    }

    // The entries as a std::map (a copy of each).
    operator std::map<K, V, Compare>() const { return std::map<K, V, Compare>(begin(), end()); }

    bool empty() const { return size_ == 0; }
    size_type size() const { return size_; }

    const_iterator begin() const {
        const_iterator it;
        it.pushLeftmost(root_.get());
        return it;
    }
    const_iterator end() const { return const_iterator(); }

    // The first entry whose key is not less than `key`.
    const_iterator lower_bound(const K& key) const {
        const_iterator it;
        for (const Node* node = root_.get(); node;) {
            if (compare_(node->entry.first, key)) {
                node = node->right.get();
            } else {
                it.push(node);
                node = node->left.get();
            }
        }
        return it;
    }

    const_iterator find(const K& key) const {
        auto it = lower_bound(key);
        if (it == end() || compare_(key, it->first)) return end();
        return it;
    }
    size_type count(const K& key) const { return lookup(key) ? 1 : 0; }
    bool contains(const K& key) const { return lookup(key) != nullptr; }
    const V& at(const K& key) const {
        const Node* node = lookup(key);
        if (!node) throw std::out_of_range("PersistentMap::at: no such key");
        return node->entry.second;
    }

    // Stores `value` under `key`; answers whether the key is new.
    bool insert_or_assign(const K& key, V value) {
        bool inserted = false;
        root_ = insert(root_, key, value, true, inserted);
        if (inserted) ++size_;
        return inserted;
    }
    // Stores `value` under `key` unless the key is present; answers whether it was stored.
    bool insert(const K& key, V value) {
        bool inserted = false;
        root_ = insert(root_, key, value, false, inserted);
        if (inserted) ++size_;
        return inserted;
    }

    // Answers the number of entries erased (0 or 1).
    size_type erase(const K& key) {
        bool erased = false;
        root_ = erase(root_, key, erased);
        if (!erased) return 0;
        --size_;
        return 1;
    }
    // Erases the entry the iterator stands on (of this map); answers the iterator past it.
    const_iterator erase(const_iterator position) {
        K key = position->first;
        erase(key);
        auto next = lower_bound(key);
        return next;
    }

    void clear() {
        root_.reset();
        size_ = 0;
    }

    // Entry by entry; maps that share their root are equal at once.
    friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
        if (a.root_ == b.root_) return true;
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    const Node* lookup(const K& key) const {
        const Node* node = root_.get();
        while (node) {
            if (compare_(key, node->entry.first)) {
                node = node->left.get();
            } else if (compare_(node->entry.first, key)) {
                node = node->right.get();
            } else {
                return node;
            }
        }
        return nullptr;
    }

    static int height(const NodePtr& node) { return node ? node->height : 0; }

    static NodePtr make(const K& key, const V& value, NodePtr left, NodePtr right) {
        const int h = 1 + std::max(height(left), height(right));
        return std::make_shared<const Node>(Node{{key, value}, std::move(left), std::move(right), h});
    }

    // A node for the entry over two subtrees whose heights differ by two at most, rotated back
    // into balance.
    static NodePtr balance(const value_type& entry, NodePtr left, NodePtr right) {
        const int hl = height(left);
        const int hr = height(right);
        if (hl > hr + 1) {
            if (height(left->left) >= height(left->right)) {
                return make(left->entry.first, left->entry.second, left->left,
                            make(entry.first, entry.second, left->right, std::move(right)));
            }
            const Node& pivot = *left->right;
            return make(pivot.entry.first, pivot.entry.second,
                        make(left->entry.first, left->entry.second, left->left, pivot.left),
                        make(entry.first, entry.second, pivot.right, std::move(right)));
        }
        if (hr > hl + 1) {
            if (height(right->right) >= height(right->left)) {
                return make(right->entry.first, right->entry.second,
                            make(entry.first, entry.second, std::move(left), right->left), right->right);
            }
            const Node& pivot = *right->left;
            return make(pivot.entry.first, pivot.entry.second,
                        make(entry.first, entry.second, std::move(left), pivot.left),
                        make(right->entry.first, right->entry.second, pivot.right, right->right));
        }
        return make(entry.first, entry.second, std::move(left), std::move(right));
    }

    NodePtr insert(const NodePtr& node, const K& key, const V& value, bool assign, bool& inserted) const {
        if (!node) {
            inserted = true;
            return make(key, value, nullptr, nullptr);
        }
        if (compare_(key, node->entry.first)) {
            NodePtr left = insert(node->left, key, value, assign, inserted);
            if (left == node->left) return node;
            return balance(node->entry, std::move(left), node->right);
        }
        if (compare_(node->entry.first, key)) {
            NodePtr right = insert(node->right, key, value, assign, inserted);
            if (right == node->right) return node;
            return balance(node->entry, node->left, std::move(right));
        }
        if (!assign) return node;
        return std::make_shared<const Node>(Node{{node->entry.first, value}, node->left, node->right, node->height});
    }

    // The subtree without its smallest entry, which goes to `smallest`.
    static NodePtr eraseSmallest(const NodePtr& node, const Node*& smallest) {
        if (!node->left) {
            smallest = node.get();
            return node->right;
        }
        return balance(node->entry, eraseSmallest(node->left, smallest), node->right);
    }

    NodePtr erase(const NodePtr& node, const K& key, bool& erased) const {
        if (!node) return node;
        if (compare_(key, node->entry.first)) {
            NodePtr left = erase(node->left, key, erased);
            if (!erased) return node;
            return balance(node->entry, std::move(left), node->right);
        }
        if (compare_(node->entry.first, key)) {
            NodePtr right = erase(node->right, key, erased);
            if (!erased) return node;
            return balance(node->entry, node->left, std::move(right));
        }
        erased = true;
        if (!node->left) return node->right;
        if (!node->right) return node->left;
        const Node* successor = nullptr;
        NodePtr right = eraseSmallest(node->right, successor);
        return balance(successor->entry, node->left, std::move(right));
    }

    NodePtr root_;
    size_type size_ = 0;
    [[no_unique_address]] Compare compare_;
};

}  // namespace pelorix::sdk
