"""The service page: GET / and the graphs it shows, over HTTP and in a headless Chromium.

The browser tests drive Debian's chromium through Playwright (nothing is downloaded);
without chromium they skip, except under scripts/test (QUELT_BROWSER_REQUIRED), where
they must run. QUELT_PAGE_SCREENSHOT=path makes the demo test save the page's picture
there (scripts/page-screenshot remakes docs/service-page.png so).
"""

import concurrent.futures
import importlib.util
import json
import os
import re
import shutil
import time
from pathlib import Path

import pytest
import test_local_service
from test_local_service import config, raw, sales_by_region
from test_remote import clean_env  # noqa: F401  (no QUELT_API_* settings from the machine)

import _quelt_rs as q
import quelt_local
import service_views
from _quelt_rs import col, lit_int, lit_str
from quelt_local import picture
from quelt_local.explain import view

# The local service's fixtures: serve(**settings) -> (server, settings), and the sample data.
serve = test_local_service.serve
sample_catalog = test_local_service.sample_catalog

ROOT = Path(__file__).resolve().parents[2]
CHROMIUM = "/usr/bin/chromium"
TOKEN = "s3cret-page-token"
NODE_BOX = re.compile(rb'class="node"')


def demo():
    """examples/demo.py, the graphs scripts/demo computes."""
    spec = importlib.util.spec_from_file_location("quelt_demo", ROOT / "examples" / "demo.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def pasted(graph, target=None, headers=None):
    body = json.dumps({"graph": graph, "target_node_name": target}).encode()
    return body, {"Content-Type": "application/json", **(headers or {})}


def show(server, graph, target=None, headers=None):
    status, _, answer = raw(server, "POST", "/graphs", *pasted(graph, target, headers))
    return status, json.loads(answer)


def bearer(token=TOKEN):
    return {"Authorization": f"Bearer {token}"}


class TestPageOverHttp:
    @pytest.mark.parametrize(
        "path, kind", [("/", "text/html"), ("/page.js", "text/javascript"), ("/page.css", "text/css")]
    )
    def test_the_page_is_static_and_closed_to_other_origins(self, serve, path, kind):
        server, _ = serve(token=TOKEN)  # the page itself holds no data: served without the token
        status, headers, body = raw(server, "GET", path)
        assert status == 200 and headers["content-type"].startswith(kind)
        policy = headers["content-security-policy"]
        assert "default-src 'none'" in policy and "script-src 'self'" in policy and "frame-ancestors 'none'" in policy
        assert headers["x-content-type-options"] == "nosniff"
        assert not re.search(rb"https?:|@import|url\(", body)  # nothing loaded from elsewhere

    @pytest.mark.parametrize(
        "method, path",
        [("GET", "/graphs"), ("POST", "/graphs"), ("GET", "/graphs/{id}"), ("GET", "/graphs/{id}.svg")],
    )
    def test_the_page_data_asks_for_the_token_as_calculations_do(self, serve, method, path):
        server, _ = serve(token=TOKEN)
        assert len(sales_by_region().execute(config=config(server), api_token=TOKEN)) == 8
        _, _, listing = raw(server, "GET", "/graphs", headers=bearer())
        path = path.format(id=json.loads(listing)["calculations"][0]["id"])
        body, headers = pasted(sales_by_region().build_json()) if method == "POST" else (b"", {})
        for refused in ({}, bearer("wrong"), {"Authorization": "s3cret"}):
            status, answer_headers, _ = raw(server, method, path, body, {**headers, **refused})
            assert status == 401 and answer_headers["WWW-Authenticate"] == "Bearer"
        status, _, _ = raw(server, method, path, body, {**headers, **bearer()})
        assert status == 200

    def test_a_served_calculation_is_listed_with_its_picture_and_first_rows(self, serve, sample_catalog):
        server, _ = serve()
        t = sales_by_region()
        t.execute(config=config(server))
        _, _, listing = raw(server, "GET", "/graphs")
        [entry] = json.loads(listing)["calculations"]
        nodes = view(t).nodes
        assert (entry["nodes"], entry["rows"]) == (len(json.loads(t.build_json())), 8)
        status, headers, svg = raw(server, "GET", f"/graphs/{entry['id']}.svg")
        assert status == 200 and headers["content-type"] == "image/svg+xml"
        assert "sandbox" in headers["content-security-policy"]
        assert len(NODE_BOX.findall(svg)) == len(nodes)
        _, _, answer = raw(server, "GET", f"/graphs/{entry['id']}")
        shown = json.loads(answer)
        expected = quelt_local.run_builder(t, catalog=sample_catalog)
        assert shown["result"]["columns"] == expected.columns and shown["result"]["total"] == 8
        assert shown["result"]["rows"][0][1:] == list(expected.row(0))[1:]  # the date comes as ISO text
        assert shown["picture"]["explain"] == quelt_local.explain(t)
        assert shown["error"] is None

    def test_the_list_is_bounded_and_keeps_no_params_or_credentials(self, serve):
        server, _ = serve(recent=2, token=TOKEN)
        t = sales_by_region()
        for _ in range(3):
            t.execute(config=config(server), api_token=TOKEN, params={"unused": "SECRET-PARAM"})
        _, _, listing = raw(server, "GET", "/graphs", headers=bearer())
        ids = [entry["id"] for entry in json.loads(listing)["calculations"]]
        assert len(ids) == 2
        for ident in ids:
            _, _, answer = raw(server, "GET", f"/graphs/{ident}", headers=bearer())
            assert b"SECRET-PARAM" not in answer and TOKEN.encode() not in answer
        status, _ = show(server, t.build_json(), headers=bearer())
        _, _, listing = raw(server, "GET", "/graphs", headers=bearer())
        newest = [entry["id"] for entry in json.loads(listing)["calculations"]]
        assert status == 200 and newest[1] == ids[0]
        status, _, _ = raw(server, "GET", f"/graphs/{ids[1]}.svg", headers=bearer())
        assert status == 404

    @pytest.fixture(params=["workers", "in process"])
    def any_serve(self, request, serve):
        if request.param == "workers":
            return lambda **options: serve(catalog=quelt_local.sample_catalog, workers=1, **options)
        return serve

    @pytest.mark.parametrize("request_object", [False, True], ids=["nodes", "calculation request"])
    def test_a_pasted_graph_shows_picture_explanation_and_rows(self, any_serve, sample_catalog, request_object):
        server, _ = any_serve()
        t = sales_by_region()
        graph = t.build_json()
        if request_object:
            nodes = json.loads(graph)
            graph = json.dumps({"graph_nodes": nodes, "target_node_name": nodes[-1]["name"], "params": {}})
        status, shown = show(server, graph)
        assert status == 200 and shown["error"] is None and shown["id"] is not None
        assert len(NODE_BOX.findall(shown["picture"]["svg"].encode())) == shown["picture"]["nodes"]
        assert shown["picture"]["drawn_by"] == ("graphviz" if shutil.which("dot") else "quelt_local")
        expected = quelt_local.run_builder(t, catalog=sample_catalog)
        assert shown["result"]["total"] == expected.height == len(shown["result"]["rows"])

    def test_only_the_first_100_rows_are_sent(self, serve, sample_catalog):
        server, _ = serve()
        t = q.TableBuilder([q.sql_column("amount", "Float", "sales", "amount")])
        status, shown = show(server, t.build_json())
        assert status == 200 and shown["result"]["total"] == 240 and len(shown["result"]["rows"]) == 100

    def test_without_graphviz_the_picture_is_laid_out_here(self, serve, monkeypatch):
        monkeypatch.setattr(picture.shutil, "which", lambda name: None)  # the in-process mode computes here
        server, _ = serve()
        status, shown = show(server, sales_by_region().build_json())
        assert status == 200 and shown["picture"]["drawn_by"] == "quelt_local"
        assert "not installed" in shown["picture"]["note"]
        assert len(NODE_BOX.findall(shown["picture"]["svg"].encode())) == shown["picture"]["nodes"]

    def test_a_graph_that_fails_still_shows_its_picture(self, serve):
        server, _ = serve()
        t = sales_by_region().with_column("bad", col("amout") + lit_int(1))
        status, shown = show(server, t.build_json())
        assert status == 200 and shown["result"] is None and shown["id"] is None
        assert "amout" in shown["error"] and shown["node"] is not None
        assert "columns: unknown" in shown["picture"]["explain"]

    @pytest.mark.parametrize(
        "body, headers, status, error",
        [
            (b'{"graph": "[1"}', {"Content-Type": "application/json"}, 400, "not valid JSON"),
            (b'{"graph": 5}', {"Content-Type": "application/json"}, 400, '"graph"'),
            (b'{"graph": "{}"}', {"Content-Type": "application/json"}, 400, "graph_nodes"),
            (b'{"graph": "[]"}', {"Content-Type": "application/json"}, 400, "no nodes"),
            (b'{"graph": "[]", "target_node_name": 3}', {"Content-Type": "application/json"}, 400, "target"),
            (b'{"graph": "[]"}', {"Content-Type": "text/plain"}, 415, "application/json"),
            (b'{"graph": "[]"}', {"Content-Type": None}, 415, "application/json"),
            (b"x" * 400_000, {"Content-Type": "application/json"}, 413, "larger than"),
        ],
        ids=["bad json", "graph not text", "request without nodes", "empty", "bad target", "form", "no type", "large"],
    )
    def test_refused_pastes(self, serve, body, headers, status, error):
        server, _ = serve(max_body=300_000)
        got, _, answer = raw(server, "POST", "/graphs", body, headers)
        assert got == status and error in json.loads(answer)["error"]
        assert len(sales_by_region().execute(config=config(server))) == 8

    @pytest.mark.parametrize("token, status", [(None, 403), (TOKEN, 200)])
    def test_without_a_token_the_data_is_for_localhost_names_only(self, serve, token, status):
        server, _ = serve(token=token)
        auth = bearer() if token else {}
        assert raw(server, "GET", "/graphs", headers={**auth, "Host": "evil.example:3000"})[0] == status
        assert raw(server, "GET", "/graphs", headers={**auth, "Host": "localhost:3000"})[0] == 200
        assert raw(server, "GET", "/", headers={"Host": "evil.example"})[0] == status

    @pytest.mark.parametrize(
        "method, path, allowed", [("POST", "/", "GET"), ("DELETE", "/graphs", "GET, POST"), ("PUT", "/graphs/0", "GET")]
    )
    def test_other_methods(self, serve, method, path, allowed):
        server, _ = serve()
        status, headers, _ = raw(server, method, path)
        assert status == 405 and headers["Allow"] == allowed


class TestRunningCalculations:
    @pytest.fixture(params=["workers", "in process"])
    def counting(self, request, serve):
        """A service over a long calculation's data, with one worker process or in process."""
        catalog = service_views.counting_catalog if request.param == "workers" else service_views.counting_catalog()
        server, _ = serve(catalog=catalog, workers=1, token=TOKEN, max_seconds=300)
        return server

    def test_listed_with_progress_and_cancelled(self, counting):
        """A running calculation is listed with its progress (never its params); cancelling it answers its
        client 499 and frees the worker for the next one."""
        server = counting
        secret = "do-not-list-me"
        body = service_views.counting_request(secret=secret)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            running = pool.submit(raw, server, "POST", "/calculate/single", body, bearer(), 300)
            listed = []
            for _ in range(600):
                status, _, answer = raw(server, "GET", "/calculations", headers=bearer())
                assert status == 200 and secret.encode() not in answer
                listed = json.loads(answer)["calculations"]
                if listed and (listed[0]["progress"] or {}).get("fraction"):
                    break
                time.sleep(0.1)
            (calculation,) = listed
            assert calculation["state"] == "running" and calculation["kind"] == "calculate"
            assert 0 < calculation["progress"]["fraction"] < 1 and calculation["elapsed"] > 0
            assert set(calculation) == {"id", "kind", "state", "started", "elapsed", "progress"}
            assert raw(server, "DELETE", f"/calculations/{calculation['id']}", headers=bearer())[0] == 200
            status, _, answer = running.result()
        assert (status, json.loads(answer)) == (499, {"error": "the calculation was cancelled", "node": None})
        assert json.loads(raw(server, "GET", "/calculations", headers=bearer())[2]) == {"calculations": []}
        assert raw(server, "DELETE", f"/calculations/{calculation['id']}", headers=bearer())[0] == 404
        assert raw(server, "POST", "/calculate/single", service_views.counting_request("few"), bearer())[0] == 200

    @pytest.mark.parametrize(("method", "path"), [("GET", "/calculations"), ("DELETE", "/calculations/0")])
    def test_asks_for_the_token(self, serve, method, path):
        server, _ = serve(token=TOKEN)
        assert raw(server, method, path)[0] == 401
        assert raw(server, method, path, headers=bearer())[0] == (200 if method == "GET" else 404)


# ------------------------------------------------------------------------------ the browser


@pytest.fixture(scope="module")
def browser():
    why = None
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        why, sync_playwright = "Playwright for Python is not installed (the test extra)", None
    if os.environ.get("QUELT_SKIP_BROWSER"):
        pytest.skip("QUELT_SKIP_BROWSER is set (scripts/sanitize: the browser runs none of our C++)")
    if why is None and not os.access(CHROMIUM, os.X_OK):
        why = f"no Chromium at {CHROMIUM} (Debian's chromium package; scripts/setup installs it)"
    if why is not None:
        if os.environ.get("QUELT_BROWSER_REQUIRED"):
            pytest.fail(f"the browser test must run here: {why}")
        pytest.skip(why)
    with sync_playwright() as playwright:
        chromium = playwright.chromium.launch(executable_path=CHROMIUM, headless=True, args=["--no-sandbox"])
        try:
            yield chromium
        finally:
            chromium.close()


@pytest.fixture
def page(browser):
    context = browser.new_context(viewport={"width": 1400, "height": 1000}, device_scale_factor=1)
    # Nothing but the service: any other request would be a resource loaded from elsewhere.
    elsewhere = []
    context.route(
        re.compile(r"^(?!http://127\.0\.0\.1:\d+/)"), lambda route: (elsewhere.append(route.request.url), route.abort())
    )
    opened = context.new_page()
    opened.set_default_timeout(60_000)
    errors = []
    opened.on("pageerror", lambda e: errors.append(str(e)))
    yield opened
    context.close()
    assert elsewhere == [] and errors == []


def status_is(page, text):
    """Waits for the page's status line (its Content-Security-Policy allows no script of the test's own)."""
    from playwright.sync_api import expect

    expect(page.locator("#status")).to_have_text(text, timeout=60_000)


def submit(page, graph, target=""):
    from playwright.sync_api import expect

    page.fill("#graph", graph)
    page.fill("#target", target)
    page.click("#show")
    expect(page.locator("#status")).not_to_have_text("Computing…", timeout=60_000)


@pytest.mark.parametrize("token", [None, TOKEN], ids=["open", "token"])
def test_the_page_shows_the_demo_graph(serve, page, sample_catalog, token):
    server, _ = serve(catalog=quelt_local.sample_catalog, workers=1, token=token)
    graph = demo().build_graph()
    expected = quelt_local.run_builder(graph, catalog=sample_catalog)
    graph.execute(config=config(server), api_token=token)  # a calculation the page then lists
    page.goto(server.url + "/")
    if token is not None:
        page.wait_for_selector("#token-form:not([hidden])")
        assert page.text_content("#status") == "This service asks for a token."
        page.fill("#token", token)
        page.click("#token-form button")
    page.wait_for_selector("#recent li")
    submit(page, graph.build_json())
    assert page.text_content("#status") == "Shown."
    nodes = view(graph).nodes
    assert len(nodes) == len(json.loads(graph.build_json()))
    assert page.locator("#picture svg g.node").count() == len(nodes)
    assert page.locator("#picture svg g.edge").count() == sum(len(n.inputs) for n in nodes.values())
    assert page.locator("#rows tbody tr").count() == expected.height
    header = [t.split(" ")[0] for t in page.locator("#rows thead th").all_text_contents()]
    assert header == expected.columns
    first = page.locator("#rows tbody tr").first.locator("td").all_text_contents()
    assert [float(t) if isinstance(v, float) else t for t, v in zip(first, expected.row(0), strict=True)] == [
        v if isinstance(v, float) else str(v) for v in expected.row(0)
    ]
    assert page.text_content("#explain") == quelt_local.explain(graph)
    assert page.locator("#recent li").count() == 2
    if os.environ.get("QUELT_PAGE_SCREENSHOT"):
        page.set_viewport_size({"width": 1400, "height": 1500})  # the picture and the first rows
        page.screenshot(path=os.environ["QUELT_PAGE_SCREENSHOT"])
    with page.expect_download() as download:  # GET /graphs/<id>.svg, with the token when there is one
        page.click("#save-svg")
    assert len(NODE_BOX.findall(Path(download.value.path()).read_bytes())) == len(nodes)
    # The one computed before: picked from the list, its picture and rows come back.
    with page.expect_response(lambda r: re.search(r"/graphs/[0-9a-f]+$", r.url) and r.status == 200):
        page.locator("#recent li button").last.click()
    status_is(page, "Shown.")
    assert page.locator("#picture svg g.node").count() == len(nodes)
    assert page.locator("#rows tbody tr").count() == expected.height


def test_the_page_shows_names_and_values_as_text(serve, page):
    server, _ = serve()
    hostile = "<img src=x onerror=\"window.pwned='name'\"><script>window.pwned='script'</script>"
    t = sales_by_region().limit(2)
    t.set_table_name(hostile)
    t.with_column("note", lit_str(hostile.replace("name", "value")))
    page.goto(server.url + "/")
    status_is(page, "Ready.")
    submit(page, t.build_json())
    assert page.text_content("#status") == "Shown."
    assert page.evaluate("window.pwned") is None
    assert page.locator("img, script:not([src]), #picture foreignObject").count() == 0
    assert page.locator("#rows tbody td", has_text="onerror").count() == 2
    assert hostile in page.text_content("#explain")
    assert page.locator("#picture svg text", has_text="onerror").count() >= 1  # the name in its box
    assert page.locator("#recent li button").first.get_attribute("title") == hostile


def test_the_page_tells_why_a_graph_cannot_be_read(serve, page):
    server, _ = serve()
    page.goto(server.url + "/")
    status_is(page, "Ready.")
    submit(page, "[{")
    assert "not valid JSON" in page.text_content("#status")


def test_the_page_shows_one_graph_at_a_time(serve, page, sample_catalog):
    server, _ = serve()
    first, second = sales_by_region(), sales_by_region().limit(3)
    first.execute(config=config(server))
    page.goto(server.url + "/")
    status_is(page, "Ready.")
    submit(page, second.build_json())
    assert page.locator("#rows tbody tr").count() == 3
    submit(page, "[{")  # what cannot be read leaves nothing of the graph before
    assert "not valid JSON" in page.text_content("#status")
    assert page.locator("#output").is_hidden() and page.locator("#picture svg, #rows tbody tr").count() == 0
    # Picked from the list, the first calculation fills the text box: Show computes what is shown.
    page.locator("#recent li button").last.click()
    status_is(page, "Shown.")
    assert json.loads(page.input_value("#graph")) == json.loads(first.build_json())
    assert page.input_value("#target") == json.loads(first.build_json())[-1]["name"]
    assert page.locator("#rows tbody tr").count() == 8
    page.click("#show")
    status_is(page, "Shown.")
    assert page.locator("#rows tbody tr").count() == 8


@pytest.mark.parametrize("token", ["s3cr€t-tök", "plain-token"])
def test_the_page_sends_any_token_the_service_accepts(serve, page, token):
    server, _ = serve(token=token)
    sales_by_region().execute(config=config(server), api_token=token)  # the module's client, the same bytes
    page.goto(server.url + "/")
    page.wait_for_selector("#token-form:not([hidden])")
    page.fill("#token", token)
    page.click("#token-form button")
    status_is(page, "Ready.")
    assert page.locator("#recent li").count() == 1
    submit(page, sales_by_region().limit(2).build_json())
    assert page.text_content("#status") == "Shown." and page.locator("#rows tbody tr").count() == 2


def other_site(page):
    """Another site on this machine (another port of the loopback): it serves `page` at every path."""
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_a_page_of_another_site_computes_nothing(serve, browser, caplog):
    """A page of another site posts plain text and a form to the service, and, its name made to
    resolve to this machine (DNS rebinding), reads the service as its own origin."""
    server, settings = serve()
    port = server.server_address[1]
    request = json.dumps(json.loads(test_local_service.request_bytes(output="stolen")))
    evil = f"""<!doctype html><form id=f method=POST enctype=text/plain action="{server.url}/calculate/single">
        <input name='{request[:-1]}, "pad": "' value='"}}'></form>
        <script>
        fetch("{server.url}/calculate/single", {{method: "POST", mode: "no-cors", body: {json.dumps(request)}}})
          .finally(() => document.getElementById("f").submit());
        </script>"""
    caplog.set_level("INFO", logger="quelt_local.service")
    # Chromium resolves the other site's name to this machine, as a rebinding DNS server would make it.
    chromium = browser.browser_type.launch(
        executable_path=CHROMIUM,
        headless=True,
        args=["--no-sandbox", "--host-resolver-rules=MAP rebound.example 127.0.0.1"],
    )
    other = other_site(evil.encode())
    try:
        page = chromium.new_page()
        with page.expect_navigation(url=f"{server.url}/calculate/single") as posted:
            page.goto(f"http://127.0.0.1:{other.server_address[1]}/")
        assert posted.value.status == 403
        rebound = page.goto(f"http://rebound.example:{port}/graphs")
        assert rebound.status == 403 and "--allow-host" in json.loads(rebound.text())["error"]
    finally:
        chromium.close()
        other.shutdown()
        other.server_close()
    lines = [r.getMessage().split(" rows=")[0] for r in caplog.records if r.name == "quelt_local.service"]
    lines = [line for line in lines if "favicon" not in line]  # the browser's own asking
    assert lines == ["POST /calculate/single 403", "POST /calculate/single 403", "GET /graphs 403"]
    assert not any(settings.output_dir.iterdir())


def test_a_breakdown_is_one_box_that_a_click_expands(serve, page):
    server, _ = serve(catalog=quelt_local.sample_catalog, workers=1)
    graph = demo().SALES.copy().breakdown("TREE", ["region"], [("amount", "sum")]).to_table_builder()
    v = view(graph)
    (call,) = v.steps()
    boxes = len(v.nodes) - len(call.nodes) + 1
    page.goto(server.url + "/")
    status_is(page, "Ready.")
    submit(page, json.dumps(json.loads(graph.build_json()), separators=(",", ":")))
    assert page.text_content("#status") == "Shown."
    assert page.locator("#picture svg g.node").count() == boxes
    assert page.text_content("#explain") == quelt_local.explain(graph)
    page.locator("#picture svg g.node.step").click()
    assert page.locator("#picture svg g.node").count() == len(v.nodes)
    assert page.text_content("#explain") == quelt_local.explain(graph, expand=True)
    # A click on the call's cluster folds it again (sent to its label, which an arrow may cross).
    page.locator("#picture svg g.cluster.step text").first.dispatch_event("click")
    assert page.locator("#picture svg g.node").count() == boxes
    page.click("#expand-calls")
    assert page.locator("#picture svg g.node").count() == len(v.nodes)


@pytest.mark.parametrize("where", ["workers", "in process"])
def test_the_page_shows_running_calculations_and_cancels_one(serve, page, where):
    """A long calculation appears with its progress moving; Cancel stops it, its client is told so and the
    one worker takes the next calculation."""
    from playwright.sync_api import expect

    catalog = service_views.counting_catalog if where == "workers" else service_views.counting_catalog()
    server, _ = serve(catalog=catalog, workers=1, max_seconds=300)
    page.goto(server.url + "/")
    status_is(page, "Ready.")
    expect(page.locator("#running-note")).to_have_text("None running.")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(raw, server, "POST", "/calculate/single", service_views.counting_request(), None, 300)
        figures = page.locator("#running li .progress")
        expect(figures).to_have_text(re.compile(r"^\d+\.\d %$"), timeout=60_000)
        first = figures.text_content()
        expect(figures).not_to_have_text(first, timeout=60_000)  # the progress moves
        page.click("#running li button.cancel")
        status, _, answer = running.result()
    assert (status, json.loads(answer)["error"]) == (499, "the calculation was cancelled")
    status_is(page, "Cancelled.")
    expect(page.locator("#running li")).to_have_count(0)
    assert raw(server, "POST", "/calculate/single", service_views.counting_request("few"))[0] == 200
